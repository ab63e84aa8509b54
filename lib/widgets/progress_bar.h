/*
 * Progress bar: a fill that covers a percentage of the bar's width. Under the GUI lock; every function
 * crashes on a NULL bar.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* bar);
Widget* progress_bar_get_base(ProgressBar* bar);
/* The fill covers value percent of the width (not clamped) and the full height. */
void progress_bar_set_value(ProgressBar* bar, int32_t value);

#ifdef __cplusplus
}
#endif
