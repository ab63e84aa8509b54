#include "gui_env.h"

#include <kelo_kernel.h>

#include "firmware_fixture.h"

namespace gui_env {

namespace {

void flush_cb(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    static_cast<Display*>(lv_display_get_user_data(disp))->flushes++;
    lv_display_flush_ready(disp);
}

void display_init(Display& d, int32_t w, int32_t h, lv_color_format_t cf) {
    d.frame.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(cf), 0);
    d.disp = lv_display_create(w, h);
    lv_display_set_user_data(d.disp, &d);
    lv_display_set_flush_cb(d.disp, flush_cb);
    lv_display_set_color_format(d.disp, cf);
    lv_display_set_buffers(d.disp, d.frame.data(), nullptr, static_cast<uint32_t>(d.frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
}

}  // namespace

void run(std::function<void(Displays&)> body) {
    firmware_fixture::run([&] {
        lv_tick_set_cb(kelo_get_tick);
        lv_delay_set_cb(kelo_delay_ms);
        lv_init();
        Displays displays;
        display_init(displays.front, 72, 16, LV_COLOR_FORMAT_RGB888);
        display_init(displays.back, 160, 80, LV_COLOR_FORMAT_L8);
        body(displays);
        lv_display_delete(displays.back.disp);
        lv_display_delete(displays.front.disp);
        lv_deinit();
    });
}

}  // namespace gui_env
