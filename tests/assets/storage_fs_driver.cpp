/*
 * Lets LVGL read and write files through the storage service. install keeps the Storage in
 * g_storage and registers one driver under the default drive letter, so paths need no letter
 * prefix. open_cb returns a File, which LVGL hands back to the other callbacks until close_cb
 * frees it. g_driver is static because LVGL keeps a pointer to it.
 */
#include "storage_fs_driver.h"

#include <gfx/lv.h>

namespace storage_fs_driver {
namespace {

lv_fs_drv_t g_driver;
Storage* g_storage = nullptr;

void* open_cb(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(g_storage);
    bool write = (mode & LV_FS_MODE_WR) != 0;
    if (!storage_file_open(file, path, write ? FSAM_WRITE : FSAM_READ,
                           write ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING)) {
        // LVGL gets a null handle and will not call close_cb, so the File is freed here.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* file) {
    storage_file_free(static_cast<File*>(file));
    return LV_FS_RES_OK;
}

lv_fs_res_t read_cb(lv_fs_drv_t*, void* file, void* buf, uint32_t btr, uint32_t* br) {
    *br = static_cast<uint32_t>(storage_file_read(static_cast<File*>(file), buf, btr));
    // Success depends on the error state, so a short read at the end of a file is still OK.
    return storage_file_get_error(static_cast<File*>(file)) == FSE_OK ? LV_FS_RES_OK : LV_FS_RES_FS_ERR;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* file, uint32_t pos, lv_fs_whence_t whence) {
    File* f = static_cast<File*>(file);
    uint64_t at = pos;
    if (whence == LV_FS_SEEK_CUR) at += storage_file_tell(f);
    if (whence == LV_FS_SEEK_END) at = storage_file_size(f) + pos;
    return storage_file_seek(f, static_cast<uint32_t>(at), true) ? LV_FS_RES_OK : LV_FS_RES_FS_ERR;
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* file, uint32_t* pos) {
    *pos = static_cast<uint32_t>(storage_file_tell(static_cast<File*>(file)));
    return LV_FS_RES_OK;
}

}  // namespace

void install(Storage* storage) {
    g_storage = storage;
    lv_fs_drv_init(&g_driver);
    g_driver.letter = LV_FS_DEFAULT_DRIVE_LETTER;
    g_driver.open_cb = open_cb;
    g_driver.close_cb = close_cb;
    g_driver.read_cb = read_cb;
    g_driver.seek_cb = seek_cb;
    g_driver.tell_cb = tell_cb;
    lv_fs_drv_register(&g_driver);
}

}  // namespace storage_fs_driver
