// Test environment of the widgets: the graphics layer started by the firmware's own OS layer in a
// firmware thread (virtual time), with a front (72 x 16 RGB888) and a back (160 x 80 L8) display whose
// frames stay in memory.
//
//   gui_env::run([](gui_env::Displays& d) { ... });  // lv_init, both displays, the body, lv_deinit
#pragma once

#include <gfx/lv.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "memory_display.h"

namespace gui_env {

using Display = MemoryDisplay;

struct Displays {
    Display front;
    Display back;
    // The active screens, as parents of widgets under test.
    lv_obj_t* front_screen() const { return lv_display_get_screen_active(front.disp); }
    lv_obj_t* back_screen() const { return lv_display_get_screen_active(back.disp); }
};

// The body runs in a firmware thread holding no lock; it takes lv_lock itself where a GUI thread would.
void run(std::function<void(Displays&)> body);

}  // namespace gui_env
