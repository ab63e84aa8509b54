/*
 * Progress view: a bar of the periods of an interval run, work (red) and rest (green) segments
 * alternating, 3 px high, as wide as the front display. Finished periods are coloured, waiting ones
 * grey; the view scrolls sideways to keep the current segment in view when there are many.
 * Under the GUI lock; every function crashes on a NULL view.
 */
#pragma once

#include <stdbool.h>

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressView ProgressView;

extern const lv_obj_class_t progress_view_lvgl_class;

/* 100% wide, as high as the segments. */
ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
Widget* progress_view_get_base(ProgressView* view);

/*
 * Rebuilds the 2 x cycles_count - 1 segments (cycles_count 0 crashes). Segments up to interval_idx
 * are coloured (-1: none). Without wait_next the segment at interval_idx uncovers its colour; with
 * wait_next the coloured ones are dimmed and the segment after interval_idx blinks.
 */
void progress_view_set_progress(ProgressView* view, int32_t interval_idx, uint32_t cycles_count, bool wait_next);

#ifdef __cplusplus
}
#endif
