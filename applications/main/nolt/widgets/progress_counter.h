/*
 * Progress counter: "done/total" of the finished periods, the number rolling from done - 1 to done
 * half a second after it is set. Under the GUI lock; every function crashes on a NULL counter.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressCounter ProgressCounter;

extern const lv_obj_class_t progress_counter_lvgl_class;

ProgressCounter* progress_counter_alloc(Widget* parent);
void progress_counter_free(ProgressCounter* counter);
Widget* progress_counter_get_base(ProgressCounter* counter);

/* done must be at least 1 (0 crashes). */
void progress_counter_set_values(ProgressCounter* counter, uint32_t done, uint32_t total);

#ifdef __cplusplus
}
#endif
