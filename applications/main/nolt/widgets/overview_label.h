/*
 * Overview label: the work and rest lengths of an interval run side by side ("WORK" over "20m",
 * "REST" over "5m"), each column lighting up once after the label is made (work first, rest a second
 * later). Under the GUI lock; every function crashes on a NULL label.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    OverviewLabelColumnIdxWork = 0,
    OverviewLabelColumnIdxRest = 1,
    OverviewLabelColumnIdxMax = 2,
} OverviewLabelColumnIdx;

typedef struct OverviewLabel OverviewLabel;

extern const lv_obj_class_t overview_label_lvgl_class;

/* 100% x 100% of the parent. */
OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
Widget* overview_label_get_base(OverviewLabel* label);

/* Lengths in minutes: below an hour "20m"; whole hours "2h"; otherwise "1:30". */
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_min, uint32_t rest_min);

#ifdef __cplusplus
}
#endif
