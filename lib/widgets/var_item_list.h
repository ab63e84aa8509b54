/*
 * Variable item list: the settings list. Each row has a label and an editable value (a number, a
 * duration in minutes, a choice or a switch). Short Up and Down move between rows; Ok or Start edits
 * the row; while editing Up and Down change the value (with the row's callback after each change), Ok
 * and Start end the edit, Back ends it and calls the callback. Callbacks run in the GUI thread under
 * the GUI lock. Under the GUI lock; every function crashes on a NULL list, item or label.
 */
#pragma once

#include "widget_rules.h"

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;

typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);

/* min .. max in steps (max - min a multiple of step); suffix may be NULL. Crashes with "Range error:
 * min > max" or "Step error: range must be evenly divisible". */
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context);
/* A duration in minutes: "5 m", "1 h", "1:05". */
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context);
/* The value is the choice index; the texts are copied. */
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context);
/* 0 Off, 1 On. */
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context);

/* Clamped to the range; no callback. */
void var_item_set_value(VarItem* item, int32_t value);
/* Selects the first choice whose value matches, else the last one. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value);
int32_t var_item_get_value(const VarItem* item);
/* VAR_ITEM_FLAG_MIN_INFINITE, VAR_ITEM_FLAG_MAX_INFINITE: the end shows "∞". */
void var_item_set_flags(VarItem* item, uint32_t flags);

#ifdef __cplusplus
}
#endif
