/*
 * Summary view: one red element per finished cycle (at most 10) appearing one after the other at the
 * end of an interval run. Under the GUI lock; every function crashes on a NULL view.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUMMARY_VIEW_ELEMENTS_MAX 10U

typedef struct SummaryView SummaryView;

/* When the last element has appeared, in the GUI thread. */
typedef void (*SummaryViewCompletedCallback)(void* context);

extern const lv_obj_class_t summary_view_lvgl_class;

SummaryView* summary_view_alloc(Widget* parent);
void summary_view_free(SummaryView* view);
Widget* summary_view_get_base(SummaryView* view);

/* Creates min(n, 10) elements and starts their sequence (n 0 crashes). */
void summary_view_set_cycles_count(SummaryView* view, uint32_t n);
void summary_view_set_completed_callback(SummaryView* view, SummaryViewCompletedCallback callback, void* context);

#ifdef __cplusplus
}
#endif
