// Graphics layer: file access through the registered drivers.
#include <string.h>

#include "gfx_private.h"

using gfx::g;

// Routes file calls to drivers chosen by a drive letter and kept in the shared g.fs_drivers.
// Drivers are zeroed first, then filled in and registered; a callback left null counts as not
// provided. Opening binds a file to its driver, and the later calls go through that binding until
// close clears it.
void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

// Keeps the pointer, so the driver must outlive its use here. A driver with a letter already
// registered replaces the old one in its slot, even when the table is full.
void lv_fs_drv_register(lv_fs_drv_t* drv) {
    LV_ASSERT_NULL(drv);
    for (uint32_t i = 0; i < g.fs_driver_count; i++) {
        if (g.fs_drivers[i]->letter == drv->letter) {
            g.fs_drivers[i] = drv;
            return;
        }
    }
    LV_ASSERT_MSG(g.fs_driver_count < sizeof(g.fs_drivers) / sizeof(g.fs_drivers[0]), "too many drivers");
    g.fs_drivers[g.fs_driver_count++] = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (uint32_t i = 0; i < g.fs_driver_count; i++) {
        if (g.fs_drivers[i]->letter == letter) return g.fs_drivers[i];
    }
    return nullptr;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    LV_ASSERT_NULL(file_p);
    // Cleared first, so that after a failed open the other calls return LV_FS_RES_INV_PARAM.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    if (path == nullptr) return LV_FS_RES_INV_PARAM;
    char letter = LV_FS_DEFAULT_DRIVE_LETTER;
    // "S:/a.txt" selects drive S and passes on "/a.txt"; a path without a prefix goes whole to the
    // default drive. Testing path[0] first avoids reading beyond an empty string.
    if (path[0] != '\0' && path[1] == ':') {
        letter = path[0];
        path += 2;
    }
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if (drv == nullptr) {
        LV_LOG_WARN("no driver for drive %c", letter);
        return LV_FS_RES_NOT_EX;
    }
    if (drv->ready_cb != nullptr && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if (drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* file_d = drv->open_cb(drv, path, mode);
    // Null means failure, so a driver must return a non-null handle even if it needs none.
    if (file_d == nullptr) return LV_FS_RES_UNKNOWN;
    file_p->file_d = file_d;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res =
        file_p->drv->close_cb != nullptr ? file_p->drv->close_cb(file_p->drv, file_p->file_d) : LV_FS_RES_NOT_IMP;
    // Unbinds even if the driver reports an error, so a close cannot be retried.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy = 0;
    // Lets callers pass null for br while the driver still gets a valid pointer.
    if (br == nullptr) br = &dummy;
    *br = 0;
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

// Unlike br in lv_fs_read(), pos must not be null; it reads 0 on the early errors.
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    *pos = 0;
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}
