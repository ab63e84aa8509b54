// Serves the fuzzer's input as the one file "/f" of drive C, for the graphics layer's file readers.
#pragma once

#include <gfx/lv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void lv_assert_handler(const char* message) {
    fprintf(stderr, "crash: %s\n", message);
    abort();
}

namespace fuzz_file {

struct Input {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
    bool open;
};
inline Input input;
inline lv_fs_drv_t drv;

inline void serve(const uint8_t* data, size_t size) {
    input = Input{data, static_cast<uint32_t>(size), 0, false};
    if (drv.letter != 0) return;
    lv_fs_drv_init(&drv);
    drv.letter = 'C';
    drv.open_cb = [](lv_fs_drv_t*, const char*, lv_fs_mode_t) -> void* {
        if (input.open) abort();  // a reader opened twice without closing
        input.open = true;
        input.pos = 0;
        return &input;
    };
    drv.close_cb = [](lv_fs_drv_t*, void*) {
        input.open = false;
        return LV_FS_RES_OK;
    };
    drv.read_cb = [](lv_fs_drv_t*, void*, void* buf, uint32_t btr, uint32_t* br) {
        uint32_t n = input.size - input.pos < btr ? input.size - input.pos : btr;
        memcpy(buf, input.data + input.pos, n);
        input.pos += n;
        *br = n;
        return LV_FS_RES_OK;
    };
    drv.seek_cb = [](lv_fs_drv_t*, void*, uint32_t pos, lv_fs_whence_t whence) {
        uint32_t base = whence == LV_FS_SEEK_SET ? 0 : (whence == LV_FS_SEEK_CUR ? input.pos : input.size);
        if (base + pos > input.size) return LV_FS_RES_INV_PARAM;
        input.pos = base + pos;
        return LV_FS_RES_OK;
    };
    drv.tell_cb = [](lv_fs_drv_t*, void*, uint32_t* pos) {
        *pos = input.pos;
        return LV_FS_RES_OK;
    };
    lv_fs_drv_register(&drv);
}

// Every file a reader opens is closed again.
inline void check_closed() {
    if (input.open) abort();
}

}  // namespace fuzz_file
