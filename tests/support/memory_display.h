// A display of the graphics layer whose frame stays in memory (direct mode, one whole-frame buffer):
// tests read its pixels and count its flushes.
#pragma once

#include <gfx/lv.h>

#include <cstdint>
#include <vector>

struct MemoryDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> frame;
    int32_t w = 0;
    int32_t h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;
    int flushes = 0;
};

// Creates the layer's display for d (the layer must be initialised).
inline void memory_display_init(MemoryDisplay& d, int32_t w, int32_t h, lv_color_format_t cf) {
    d.w = w;
    d.h = h;
    d.cf = cf;
    d.frame.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(cf), 0);
    d.disp = lv_display_create(w, h);
    lv_display_set_user_data(d.disp, &d);
    lv_display_set_flush_cb(d.disp, [](lv_display_t* disp, const lv_area_t*, uint8_t*) {
        static_cast<MemoryDisplay*>(lv_display_get_user_data(disp))->flushes++;
        lv_display_flush_ready(disp);
    });
    lv_display_set_color_format(d.disp, cf);
    lv_display_set_buffers(d.disp, d.frame.data(), nullptr, static_cast<uint32_t>(d.frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
}
