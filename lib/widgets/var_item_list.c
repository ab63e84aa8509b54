/*
 * Builds a list of rows, each with a label and an editor for one integer, and drives them with
 * keys. The list has two modes: while edited is NULL, Up and Down move the group's focus,
 * otherwise they step the value of that editor. The public add functions share var_item_list_add,
 * then attach choices and suffix where needed, and redraw last, because the text is formatted from
 * those fields. A selector's value is an index into its choices. Key steps call the item's
 * callback, while setting a value from code does not.
 */
#include "var_item_list.h"

#include "widgets_list_i.h"

#include <input.h>
#include <kelo_string.h>

#include <stdlib.h>
#include <string.h>

/* Both the array and the strings in it are owned copies, freed by the editor's destructor. */
typedef struct {
    char** text;
    uint32_t count;
} VarItemSelectorChoices;

typedef struct {
    lv_obj_t base;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    /* Both limits are inclusive. */
    int32_t min;
    int32_t max;
    int32_t step;
    /* The number itself for a spinbox or timebox, the choice's index for a selector, 0 or 1 for a
       switch. */
    int32_t value;
    uint32_t flags;
    /* Owned copy, or NULL for none. */
    char* suffix;
    /* NULL except for selectors. */
    VarItemSelectorChoices* choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
} VarItemEditor;

struct VarItem {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemList {
    Widget base;
    lv_group_t* group;
    /* The editor that receives Up and Down, or NULL while rows are being browsed. */
    VarItemEditor* edited;
};

/* ---- editor ---- */

static lv_obj_t* var_item_arrow(lv_obj_t* parent, const char* text) {
    lv_obj_t* arrow = widgets_create(&var_item_arrow_lvgl_class, parent);
    lv_label_set_text(arrow, text);
    return arrow;
}

static void var_item_editor_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    VarItemEditor* editor = (VarItemEditor*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    editor->arrow_left = var_item_arrow(obj, "<");
    editor->text = lv_label_create(obj);
    editor->arrow_right = var_item_arrow(obj, ">");
}

/* The labels go as child objects; the strings and choices are heap memory and have to be freed by
   hand. */
static void var_item_editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    VarItemEditor* editor = (VarItemEditor*)obj;
    free(editor->suffix);
    /* The other item types have no choices, so the pointer is tested before its count is read. */
    if(editor->choices) {
        for(uint32_t i = 0; i < editor->choices->count; i++) free(editor->choices->text[i]);
        free(editor->choices->text);
        free(editor->choices);
    }
}

static void var_item_editor_redraw(VarItemEditor* editor) {
    /* Equality is enough as long as the value stays within its limits; var_item_set_value clamps
       for that reason. A switch at 0 has its left arrow disabled, at 1 its right one. */
    widgets_set_state(editor->arrow_left, LV_STATE_DISABLED, editor->value == editor->min);
    widgets_set_state(editor->arrow_right, LV_STATE_DISABLED, editor->value == editor->max);
    VarItemTextInput input = {
        .type = editor->type,
        .value = editor->value,
        .min = editor->min,
        .max = editor->max,
        .flags = editor->flags,
        .suffix = editor->suffix,
        .choice = editor->choices ? (const char* const*)editor->choices->text : NULL,
        .choice_count = editor->choices ? editor->choices->count : 0,
    };
    KeloString* text = kelo_string_alloc();
    var_item_format_text(text, &input);
    lv_label_set_text(editor->text, kelo_string_get_cstr(text));
    kelo_string_free(text);
}

/* ---- row ---- */

static void var_item_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    VarItem* item = (VarItem*)obj;
    widgets_list_cursor_item_setup(obj, &var_item_cursor_lvgl_class, &item->cursor, &item->label);
    item->editor = (VarItemEditor*)widgets_create(&var_item_editor_lvgl_class, obj);
}

static void var_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    /* A result other than LV_RESULT_OK means the object may be gone after the base class's
       handling, so it must not be touched. */
    if(lv_obj_event_base(&var_item_lvgl_class, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    VarItem* item = lv_event_get_current_target(e);
    /* The cursor is not in the group and gets no focus events, so the row passes its own focus on
       to it. */
    widgets_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
}

static const WidgetClassBehaviour var_item_behaviour = {
    .constructor_cb = var_item_constructor,
    .event_cb = var_item_event,
    .instance_size = sizeof(VarItem),
};

static const WidgetClassBehaviour var_item_editor_behaviour = {
    .constructor_cb = var_item_editor_constructor,
    .destructor_cb = var_item_editor_destructor,
    .instance_size = sizeof(VarItemEditor),
};

/* Works because var_item_constructor creates the editor as a direct child of the row; a wrapper in
   between would break the cast. */
static VarItem* var_item_of_editor(VarItemEditor* editor) {
    return (VarItem*)lv_obj_get_parent(&editor->base);
}

/* Switches between browsing and editing. The row remains the group's focused object throughout;
   just the state flags change, so that the focused and the edited look exclude each other. Leaving
   the edit therefore returns to the same row. */
static void var_item_editor_set_edited(VarItemList* list, VarItemEditor* editor, bool edited) {
    VarItem* item = var_item_of_editor(editor);
    widgets_set_state(&editor->base, LV_STATE_EDITED, edited);
    widgets_set_state(item->cursor, LV_STATE_EDITED, edited);
    widgets_set_state(&item->base, LV_STATE_FOCUSED, !edited);
    widgets_set_state(item->cursor, LV_STATE_FOCUSED, !edited);
    list->edited = edited ? editor : NULL;
}

static void var_item_editor_change(VarItemEditor* editor, int32_t value) {
    /* A step that yields the same value, such as one stopped at a limit, neither calls the
       callback nor redraws. */
    if(value == editor->value) return;
    editor->value = value;
    /* The value is stored before the callback and drawn after it, so a callback may read it or
       correct it with var_item_set_value and the final text is shown. It must not delete the item,
       since the editor is used again below. */
    if(editor->callback) editor->callback(var_item_of_editor(editor), editor->context);
    var_item_editor_redraw(editor);
}

/* ---- list ---- */

static bool var_item_list_input(Widget* widget, const InputEvent* event) {
    VarItemList* list = (VarItemList*)widget;
    /* Other event types are left unhandled, even during an edit. */
    if(event->type != InputTypeShort) return false;
    VarItemEditor* editor = list->edited;
    switch(event->key) {
    case InputKeyUp:
        if(editor) {
            var_item_editor_change(editor,
                                   var_item_value_step_up(editor->value, editor->min, editor->max, editor->step));
        } else {
            /* Up goes to the next row in the group's order, which is the order of adding, and Down
               to the previous one. */
            lv_group_focus_next(list->group);
        }
        return true;
    case InputKeyDown:
        if(editor) {
            var_item_editor_change(editor,
                                   var_item_value_step_down(editor->value, editor->min, editor->max, editor->step));
        } else {
            lv_group_focus_prev(list->group);
        }
        return true;
    case InputKeyOk:
    case InputKeyStart:
        if(editor) {
            var_item_editor_set_edited(list, editor, false);
        } else {
            /* An empty list has no focused row; the key is then consumed without effect. */
            VarItem* item = (VarItem*)lv_group_get_focused(list->group);
            if(item) var_item_editor_set_edited(list, item->editor, true);
        }
        return true;
    case InputKeyBack:
        /* While browsing, Back is not handled here and is left to others. */
        if(editor == NULL) return false;
        var_item_editor_set_edited(list, editor, false);
        /* Back keeps the stepped value and calls the callback once more, after the edit has ended.
           Leaving with Ok or Start makes no such call. */
        if(editor->callback) editor->callback(var_item_of_editor(editor), editor->context);
        return true;
    default:
        return false;
    }
}

static void var_item_list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    VarItemList* list = (VarItemList*)obj;
    list->group = widgets_list_setup(obj);
}

static void var_item_list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    /* The group is not an object, so deleting the list does not remove it. LVGL deletes the rows
       first, and each leaves the group as it goes. */
    lv_group_delete(((VarItemList*)obj)->group);
}

static const WidgetClassBehaviour var_item_list_behaviour = {
    .constructor_cb = var_item_list_constructor,
    .destructor_cb = var_item_list_destructor,
    .instance_size = sizeof(VarItemList),
};

VarItemList* var_item_list_alloc(Widget* parent) {
    kelo_check(parent);
    /* Set for all three classes before the list exists, because the functions that add rows later
       create rows and editors without setting them. */
    widget_class_set_behaviour(&var_item_list_lvgl_class, &var_item_list_behaviour);
    widget_class_set_behaviour(&var_item_lvgl_class, &var_item_behaviour);
    widget_class_set_behaviour(&var_item_editor_lvgl_class, &var_item_editor_behaviour);
    VarItemList* list = (VarItemList*)widgets_create(&var_item_list_lvgl_class, &parent->base);
    widget_set_input_feed_callback(&list->base, var_item_list_input);
    return list;
}

void var_item_list_free(VarItemList* list) {
    kelo_check(list);
    lv_obj_delete(&list->base.base);
}

Widget* var_item_list_get_base(VarItemList* list) {
    kelo_check(list);
    return &list->base;
}

/* Creates the row and fills in the editor's fields, with the value starting at the minimum. It
   does not redraw: the editor's text stays unset until the caller has attached choices and suffix
   and redraws. */
static VarItem* var_item_list_add(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max,
                                  int32_t step, VarItemChangeCallback callback, void* context) {
    kelo_check(list && label);
    VarItem* item = (VarItem*)widgets_create(&var_item_lvgl_class, &list->base.base);
    /* LVGL focuses the first object added to an empty group, so a list with rows starts with one
       focused. */
    lv_group_add_obj(list->group, &item->base);
    lv_label_set_text(item->label, label);
    VarItemEditor* editor = item->editor;
    editor->callback = callback;
    editor->context = context;
    editor->type = type;
    editor->min = min;
    editor->max = max;
    editor->step = step;
    editor->value = min;
    return item;
}

/* Needs the type set by var_item_list_add. A suffix can be given once, and just to a spinbox or
   selector; NULL leaves the editor without one. */
static void var_item_editor_set_suffix(VarItemEditor* editor, const char* suffix) {
    if(suffix == NULL) return;
    kelo_check(editor->suffix == NULL);
    kelo_check(editor->type == VarItemTypeSpinbox || editor->type == VarItemTypeSelector);
    editor->suffix = strdup(suffix);
}

/* Copies the texts, so the caller's array and strings may go afterwards. The count is above 0 in
   both callers, and a NULL text crashes. */
static void var_item_editor_set_choices(VarItemEditor* editor, const char* const* texts, uint32_t count) {
    kelo_check(editor->type == VarItemTypeSelector && editor->choices == NULL);
    editor->choices = malloc(sizeof(VarItemSelectorChoices));
    editor->choices->count = count;
    editor->choices->text = malloc(count * sizeof(char*));
    for(uint32_t i = 0; i < count; i++) {
        kelo_check(texts[i]);
        editor->choices->text[i] = strdup(texts[i]);
    }
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context) {
    /* Checked before the row is created, so a bad range crashes without adding anything. */
    var_item_check_range(min, max, step);
    VarItem* item = var_item_list_add(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
    var_item_editor_set_suffix(item->editor, suffix);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context) {
    var_item_check_range(min_mn, max_mn, step_mn);
    VarItem* item = var_item_list_add(list, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context) {
    kelo_check(choice_text && choice_count > 0);
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeSelector, 0, (int32_t)choice_count - 1, 1, callback, context);
    /* Choices come before the redraw, which hands them to the formatter to find the text for the
       index. */
    var_item_editor_set_choices(item->editor, (const char* const*)choice_text, choice_count);
    var_item_editor_set_suffix(item->editor, suffix);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context) {
    kelo_check(choice_key_val && choice_count > 0);
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeSelector, 0, (int32_t)choice_count - 1, 1, callback, context);
    /* A temporary array of key pointers brings the table into the form var_item_editor_set_choices
       takes. It can be freed right after, as the texts were copied. The table's values are not
       stored, so the callback and var_item_get_value deal in indices. */
    const char** keys = malloc(choice_count * sizeof(const char*));
    for(uint32_t i = 0; i < choice_count; i++) keys[i] = choice_key_val[i].key;
    var_item_editor_set_choices(item->editor, keys, choice_count);
    free(keys);
    var_item_editor_set_suffix(item->editor, suffix);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context) {
    VarItem* item = var_item_list_add(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    var_item_editor_redraw(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    kelo_check(item);
    VarItemEditor* editor = item->editor;
    /* Clamped without a callback: with the range 0..2, a value of 7 becomes 2. */
    if(value < editor->min) value = editor->min;
    if(value > editor->max) value = editor->max;
    if(value == editor->value) return;
    editor->value = value;
    var_item_editor_redraw(editor);
}

/* Finds the index for a table value and sets that. Since the item does not keep the table, the
   caller passes it again, with at least max + 1 entries in the order used when adding. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value) {
    kelo_check(item && choice_key_val);
    VarItemEditor* editor = item->editor;
    /* A value not in the table selects the last entry. With the values 10, 20, 30, the value 20
       gives index 1 and 25 gives index 2; of duplicates the first one wins. */
    int32_t index = editor->max;
    for(int32_t i = editor->min; i <= editor->max; i++) {
        if(choice_key_val[i].value == value) {
            index = i;
            break;
        }
    }
    var_item_set_value(item, index);
}

int32_t var_item_get_value(const VarItem* item) {
    kelo_check(item);
    return item->editor->value;
}

void var_item_set_flags(VarItem* item, uint32_t flags) {
    kelo_check(item);
    /* Replaces the whole set of flags instead of adding to it, then redraws because the formatter
       reads them. */
    item->editor->flags = flags;
    var_item_editor_redraw(item->editor);
}
