/*
 * Status view: an icon (a still image or an ".anim" animation), a header and an additional text,
 * filling its parent; the display's theme places the three parts. Under the GUI lock; every function
 * crashes on a NULL view, parent, path or text.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StatusView StatusView;

StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* view);
Widget* status_view_get_base(StatusView* view);
/* A path ending in ".anim" plays in the animation player; any other path shows as a still image. The
 * other of the two is hidden. */
void status_view_set_icon(StatusView* view, const char* path);
void status_view_set_header(StatusView* view, const char* text);
void status_view_set_additional_text(StatusView* view, const char* text);

#ifdef __cplusplus
}
#endif
