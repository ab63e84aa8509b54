#include "boot_update.h"

#include <chip.h>
#include <fat.h>
#include <stdlib.h>
#include <string.h>

#include "crc32_calc.h"
#include "kelo_hal_clock.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_mpu.h"
#include "kelo_hal_sd.h"
#include "kelo_hal_sd_disk.h"
#include "kelo_string.h"
#include "memmgr.h"
#include "update_manifest.h"

/* The loader runs once, before the scheduler, on the simulated CPU's only thread: it uses the heap
 * and the polled card driver, nothing that needs a kernel object. Every failure is silent: the entry
 * point resets and the normal firmware finds the pointer and session files of the failed attempt. */

#define BOOT_UPDATE_POINTER_PATH "1:/.sys_update.txt"
#define BOOT_UPDATE_POINTER_MAX 255U
#define BOOT_UPDATE_MANIFEST_MAX 2047U
#define BOOT_UPDATE_STAGE_MAX 0x200000U
#define BOOT_UPDATE_DRIVE_COUNT 2U

typedef struct {
    FATFS fs;
    char path[256];
} MountPoint;

static MountPoint* boot_update_mount_points[BOOT_UPDATE_DRIVE_COUNT];

static void platform_boot_update_sys_init(void) {
    kelo_hal_mpu_init_early();
    kelo_hal_clock_init();
    kelo_hal_interrupt_init();
    kelo_hal_sdmmc_init(false);
    for(size_t drive = 0; drive < BOOT_UPDATE_DRIVE_COUNT; drive++) {
        boot_update_mount_points[drive] = malloc(sizeof(MountPoint));
        fatfs_init(boot_update_mount_points[drive]->path, drive);
    }
}

/* What the stage must not inherit: our memory guards. */
static void platform_boot_update_sys_deinit(void) {
    kelo_hal_mpu_disable();
}

static void platform_boot_update_free_mount_points(void) {
    for(size_t drive = 0; drive < BOOT_UPDATE_DRIVE_COUNT; drive++) {
        (void)FATFS_UnLinkDriver(boot_update_mount_points[drive]->path);
        free(boot_update_mount_points[drive]);
        boot_update_mount_points[drive] = NULL;
    }
}

/* Card, drive 0, drive 1 and the free space of each: mounted only when all four answer. */
static bool platform_boot_update_mount_fs(void) {
    if(!kelo_hal_sdmmc_init_card()) return false;
    for(size_t drive = 0; drive < BOOT_UPDATE_DRIVE_COUNT; drive++) {
        MountPoint* point = boot_update_mount_points[drive];
        if(f_mount(&point->fs, point->path, 1) != FR_OK) return false;
    }
    for(size_t drive = 0; drive < BOOT_UPDATE_DRIVE_COUNT; drive++) {
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        if(f_getfree(boot_update_mount_points[drive]->path, &free_clusters, &fs) != FR_OK) return false;
    }
    return true;
}

/* The manifest path the pointer file names, in drive form; NULL when there is none. */
static KeloString* platform_boot_read_manifest_path(const char* pointer_path) {
    FIL* file = malloc(sizeof(FIL));
    char* text = malloc(BOOT_UPDATE_POINTER_MAX + 2U);
    KeloString* path = NULL;
    UINT read = 0;
    if(f_open(file, pointer_path, FA_READ) == FR_OK) {
        FRESULT result = f_read(file, text, BOOT_UPDATE_POINTER_MAX + 1U, &read);
        (void)f_close(file);
        if(result == FR_OK && read >= 1U && read <= BOOT_UPDATE_POINTER_MAX) {
            text[read] = '\0';
            path = kelo_string_alloc_set_str(text);
            /* The separator after the prefix stays: "1://x" names "1:/x" for the FAT layer. */
            if(kelo_string_start_with_str(path, "/ext")) {
                kelo_string_replace_at(path, 0, 4, "1:/");
            } else if(kelo_string_start_with_str(path, "/bkp")) {
                kelo_string_replace_at(path, 0, 4, "0:/");
            }
        }
    }
    free(text);
    free(file);
    return path;
}

static UpdateManifest* platform_boot_load_update_config(const KeloString* manifest_path) {
    const char* path = kelo_string_get_cstr(manifest_path);
    FIL* file = malloc(sizeof(FIL));
    UpdateManifest* manifest = NULL;
    if(f_open(file, path, FA_READ) == FR_OK) {
        FSIZE_t size = f_size(file);
        if(size >= 1U && size <= BOOT_UPDATE_MANIFEST_MAX) {
            char* json = malloc((size_t)size + 1U);
            UINT read = 0;
            if(f_read(file, json, (UINT)size, &read) == FR_OK && read == size) {
                json[size] = '\0';
                manifest = updater_manifest_alloc();
                if(!updater_manifest_init_from_memory(manifest, json, (size_t)size)) {
                    updater_manifest_free(manifest);
                    manifest = NULL;
                }
            }
            free(json);
        }
        (void)f_close(file);
    }
    free(file);
    if(manifest) {
        size_t slash = kelo_string_search_rchar(manifest_path, '/', 0);
        if(slash != KELO_STRING_FAILURE) {
            KeloString* folder = kelo_string_alloc_set(manifest_path);
            kelo_string_left(folder, slash);
            updater_manifest_prefix_paths(manifest, kelo_string_get_cstr(folder));
            kelo_string_free(folder);
        }
    }
    return manifest;
}

/* The whole stage in a heap buffer, checked against the manifest's CRC-32. */
static bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** out_buffer, size_t* out_size) {
    const char* path = kelo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathStage));
    if(path[0] == '\0') return false;
    FIL* file = malloc(sizeof(FIL));
    uint8_t* buffer = NULL;
    size_t size = 0;
    if(f_open(file, path, FA_READ) == FR_OK) {
        FSIZE_t file_size = f_size(file);
        /* Asked of the heap first: an allocation it cannot serve would end in the crash report. */
        if(file_size >= 1U && file_size <= BOOT_UPDATE_STAGE_MAX &&
           memmgr_heap_get_max_free_block() >= (size_t)file_size) {
            size = (size_t)file_size;
            buffer = malloc(size);
            UINT read = 0;
            if(f_read(file, buffer, (UINT)size, &read) != FR_OK || read != size) {
                free(buffer);
                buffer = NULL;
            }
        }
        (void)f_close(file);
    }
    free(file);
    if(!buffer) return false;
    if(crc32_calc_buffer(0, buffer, size) != updater_manifest_get_updater_stage_crc32(manifest)) {
        free(buffer);
        return false;
    }
    *out_buffer = buffer;
    *out_size = size;
    return true;
}

/* The buffer may lie in the area the image goes to: the move tolerates the overlap and nothing after
 * it touches the heap. */
__attribute__((noreturn)) static void platform_boot_jump_to_stage(const uint8_t* buffer, size_t size) {
    platform_boot_update_sys_deinit();
    chip_core_irq_disable();
    chip_memory_move(CHIP_SRAM, buffer, size);
    kelo_hal_cortex_jump(KeloHalCortexJumpSRAM);
}

static void platform_boot_exec_update(KeloString** out_manifest_path, bool* out_mounted) {
    *out_manifest_path = NULL;
    *out_mounted = platform_boot_update_mount_fs();
    if(!*out_mounted) return;
    *out_manifest_path = platform_boot_read_manifest_path(BOOT_UPDATE_POINTER_PATH);
    if(!*out_manifest_path) return;
    UpdateManifest* manifest = platform_boot_load_update_config(*out_manifest_path);
    if(!manifest) return;
    uint8_t* stage = NULL;
    size_t size = 0;
    if(platform_boot_load_and_verify_stage(manifest, &stage, &size)) {
        platform_boot_jump_to_stage(stage, size);
    }
    updater_manifest_free(manifest);
}

void platform_boot_to_update(void) {
    platform_boot_update_sys_init();
    KeloString* manifest_path = NULL;
    bool mounted = false;
    platform_boot_exec_update(&manifest_path, &mounted);
    if(mounted) {
        (void)f_mount(NULL, boot_update_mount_points[1]->path, 0);
        (void)f_mount(NULL, boot_update_mount_points[0]->path, 0);
    }
    platform_boot_update_free_mount_points();
    if(manifest_path) kelo_string_free(manifest_path);
}
