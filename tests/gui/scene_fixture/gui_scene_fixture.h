/* A start-up hook of the GUI's scenario test only: a small scene on both displays. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The back display's Main layer shows three items, the first focused; the front a centred text. Short Up
 * moves the focus to the next item. */
void gui_scene_fixture_startup(void);

#ifdef __cplusplus
}
#endif
