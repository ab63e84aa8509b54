/*
 * Starts the graphics library on the kernel's tick and delay functions, lends the body two memory
 * displays, and afterwards deletes the displays before shutting the library down.
 */
#include "gui_env.h"

#include <kelo_kernel.h>

#include "firmware_fixture.h"

namespace gui_env {

void run(std::function<void(Displays&)> body) {
    firmware_fixture::run([&] {
        lv_tick_set_cb(kelo_get_tick);
        lv_delay_set_cb(kelo_delay_ms);
        lv_init();
        Displays displays;
        memory_display_init(displays.front, 72, 16, LV_COLOR_FORMAT_RGB888);
        memory_display_init(displays.back, 160, 80, LV_COLOR_FORMAT_L8);
        body(displays);
        lv_display_delete(displays.back.disp);
        lv_display_delete(displays.front.disp);
        lv_deinit();
    });
}

}  // namespace gui_env
