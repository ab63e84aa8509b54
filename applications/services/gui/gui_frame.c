/* The GUI lock and the frame buffers, in an object of their own: a reader of the displays (the screen
 * endpoint, the screen streamer) links them without the display services behind the GUI thread. */
#include "gui.h"

#include "gui_i.h"
#include "kelo_check.h"

void gui_lock(Gui* gui) {
    kelo_check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    kelo_check(gui);
    lv_unlock();
}

uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    kelo_check(gui);
    kelo_check(display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}
