/*
 * Navigation bar: the one-line header of the back display's applications: an optional icon and a
 * title, or the trail of places entered with the last one in white. Only the pointers of the names
 * are kept: a name must stay alive until it is popped or the bar reset. Under the GUI lock; every
 * function crashes on a NULL bar.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NavBar NavBar;

extern const lv_obj_class_t nav_bar_lvgl_class;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* bar);
Widget* nav_bar_get_base(NavBar* bar);
/* NULL hides the image. */
void nav_bar_set_header_image(NavBar* bar, const char* file_path);
/* NULL gives an empty title. */
void nav_bar_set_header_text(NavBar* bar, const char* text);
void nav_bar_push_location(NavBar* bar, const char* location_name);
/* An empty bar crashes. */
void nav_bar_pop_location(NavBar* bar);
void nav_bar_reset_location(NavBar* bar);

#ifdef __cplusplus
}
#endif
