/*
 * Adapts the storage service to the graphics library's file-system callbacks. Registration opens
 * the storage record into the driver's user data; open calls take the service from there and
 * return a File handle, which the library passes back to the other callbacks. A handle that opened
 * belongs to the library until the matching close callback, which frees it; one that failed to
 * open is freed at once and reported as NULL.
 */
#include "lv_kelo_storage.h"

#include <gfx/lv.h>

#include "kelo_check.h"
#include "kelo_record.h"
#include "storage.h"

static lv_fs_drv_t lv_storage_driver;

static lv_fs_res_t lv_storage_result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

static void* lv_storage_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(drv->user_data);
    /* Every mode other than plain read, write-only included, opens for both reading and writing. */
    const FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return NULL;
    }
    return file;
}

static lv_fs_res_t lv_storage_close(lv_fs_drv_t* drv, void* file_p) {
    (void)drv;
    /* The result is kept first because the handle is freed even when closing fails. */
    const bool ok = storage_file_close(file_p);
    storage_file_free(file_p);
    return lv_storage_result(ok);
}

static lv_fs_res_t lv_storage_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    (void)drv;
    *br = (uint32_t)storage_file_read(file_p, buf, btr);
    /* A short or zero count still returns OK, so the caller has to compare br with btr. */
    return LV_FS_RES_OK;
}

static lv_fs_res_t lv_storage_write(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    (void)drv;
    *bw = (uint32_t)storage_file_write(file_p, buf, btw);
    return LV_FS_RES_OK;
}

static lv_fs_res_t lv_storage_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    (void)drv;
    uint64_t target = pos;
    if(whence == LV_FS_SEEK_CUR) {
        target = storage_file_tell(file_p) + pos;
    } else if(whence == LV_FS_SEEK_END) {
        const uint64_t size = storage_file_size(file_p);
        /* From the end, pos counts backwards and stops at the start: in a 100-byte file, 30 gives
           70 and 130 gives 0. */
        target = pos > size ? 0 : size - pos;
    }
    return lv_storage_result(storage_file_seek(file_p, (uint32_t)target, true));
}

static lv_fs_res_t lv_storage_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    (void)drv;
    *pos_p = (uint32_t)storage_file_tell(file_p);
    return LV_FS_RES_OK;
}

static void* lv_storage_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(drv->user_data);
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return NULL;
    }
    return dir;
}

static lv_fs_res_t lv_storage_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    (void)drv;
    if(fn_len > 0) fn[0] = '\0';
    /* Clamped because the storage call takes a 16-bit length: a plain cast would turn 70000 into
       4464 instead of 65535. */
    const uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : (uint16_t)fn_len;
    return lv_storage_result(storage_dir_read(rddir_p, NULL, fn, length));
}

static lv_fs_res_t lv_storage_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    (void)drv;
    const bool ok = storage_dir_close(rddir_p);
    storage_file_free(rddir_p);
    return lv_storage_result(ok);
}

void lv_storage_driver_init(void) {
    lv_fs_drv_init(&lv_storage_driver);
    lv_storage_driver.letter = 'C';
    lv_storage_driver.cache_size = 0;
    lv_storage_driver.ready_cb = NULL;
    lv_storage_driver.open_cb = lv_storage_open;
    lv_storage_driver.close_cb = lv_storage_close;
    lv_storage_driver.read_cb = lv_storage_read;
    lv_storage_driver.write_cb = lv_storage_write;
    lv_storage_driver.seek_cb = lv_storage_seek;
    lv_storage_driver.tell_cb = lv_storage_tell;
    lv_storage_driver.dir_open_cb = lv_storage_dir_open;
    lv_storage_driver.dir_read_cb = lv_storage_dir_read;
    lv_storage_driver.dir_close_cb = lv_storage_dir_close;
    lv_storage_driver.user_data = kelo_record_open(RECORD_STORAGE);
    kelo_check(lv_storage_driver.user_data);
    /* Registered last, with the storage handle in place; the library keeps this pointer, hence the
       static driver. */
    lv_fs_drv_register(&lv_storage_driver);
}
