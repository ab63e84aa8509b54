/*
 * Summary label: "Well done!" at the end of a run; for an interval run also "n/n" with a tick, the two
 * cross-fading on each switch. Under the GUI lock; every function crashes on a NULL label.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUMMARY_LABEL_MESSAGE "Well done!"

typedef struct SummaryLabel SummaryLabel;

extern const lv_obj_class_t summary_label_lvgl_class;

SummaryLabel* summary_label_alloc(Widget* parent);
void summary_label_free(SummaryLabel* label);
Widget* summary_label_get_base(SummaryLabel* label);

/* Shows "n/n" with the tick in place of the message. */
void summary_label_set_cycles_count(SummaryLabel* label, uint32_t n);
/* Cross-fades to the other text (250 ms); the next call fades back. */
void summary_label_switch_display(SummaryLabel* label);

#ifdef __cplusplus
}
#endif
