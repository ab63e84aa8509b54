// The GUI's lock and frame buffers for a program with one thread and no GUI service: link with
// -Wl,--wrap=gui_lock,--wrap=gui_unlock -Wl,--wrap=gui_display_get_frame_buffer and include this in one
// file. The lock is free (nothing else runs); the frames are plain arrays the program fills.
#pragma once

#include <gui.h>

#include <cstdint>

namespace gui_stand_in {

inline uint8_t front_buffer[72 * 16 * 3];
inline uint8_t back_buffer[160 * 80];
inline uint8_t object;
inline Gui* const gui = reinterpret_cast<Gui*>(&object);

}  // namespace gui_stand_in

extern "C" {
void __wrap_gui_lock(Gui*) {}
void __wrap_gui_unlock(Gui*) {}
uint8_t* __wrap_gui_display_get_frame_buffer(Gui*, GuiDisplayId display) {
    return display == GuiDisplayIdFront ? gui_stand_in::front_buffer : gui_stand_in::back_buffer;
}
}
