/*
 * Shows text through an inner LVGL label whose characters stay in a string owned by the widget.
 * The text setters change that string and then pass its address to the inner label again, so the
 * two steps belong together. Colour, font and long-content mode go on the inner label, while line
 * spacing and alignment go on the outer object and are inherited.
 */
#include "label.h"

#include "widget_rules.h"
#include "widgets_i.h"

#include <font_registry.h>
#include <kelo_record.h>
#include <kelo_string.h>

#include <stdarg.h>
#include <string.h>

struct Label {
    Widget base;
    lv_obj_t* label;
    KeloString* text;
    FontRegistry* font_registry;
    const lv_font_t* loaded_font;
};

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Label* label = (Label*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->label = lv_label_create(obj);
    label->text = kelo_string_alloc();
    label->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
}

static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Label* label = (Label*)obj;
    /* LVGL deletes child objects before this destructor runs, so the inner label no longer points
       at the font or the string. */
    if(label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    kelo_record_close(RECORD_FONT_REGISTRY);
    kelo_string_free(label->text);
}

/* A label widget given a size (or sized by a layout) makes its text fill it; a content-sized one
 * wraps the text tightly. */
static void label_fit_inner(Label* label) {
    lv_obj_t* obj = &label->base.base;
    /* A layout can impose a size while the style still says content, hence the w_layout test. With
       a width of 80 and a content height the inner label gets 100% by content, so it can wrap
       within the 80. */
    bool width_fixed = obj->w_layout || lv_obj_get_style_width(obj, LV_PART_MAIN) != LV_SIZE_CONTENT;
    bool height_fixed = obj->h_layout || lv_obj_get_style_height(obj, LV_PART_MAIN) != LV_SIZE_CONTENT;
    lv_obj_set_size(label->label, width_fixed ? LV_PCT(100) : LV_SIZE_CONTENT,
                    height_fixed ? LV_PCT(100) : LV_SIZE_CONTENT);
}

static void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(&label_lvgl_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_SIZE_CHANGED) label_fit_inner((Label*)lv_event_get_current_target(e));
}

static const WidgetClassBehaviour label_behaviour = {
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = label_event,
    .instance_size = sizeof(Label),
};

Label* label_alloc(Widget* parent) {
    kelo_check(parent);
    /* Has to come before widgets_create, which needs the constructor and instance size from this
       table; later calls pass the same constant table. */
    widget_class_set_behaviour(&label_lvgl_class, &label_behaviour);
    return (Label*)widgets_create(&label_lvgl_class, &parent->base);
}

void label_free(Label* label) {
    kelo_check(label);
    lv_obj_delete(&label->base.base);
}

Widget* label_get_base(Label* label) {
    kelo_check(label);
    return &label->base;
}

static void label_show_text(Label* label) {
    /* The static variant keeps the pointer without copying. Growing the string may move its
       buffer, so this must follow each change to the text. */
    lv_label_set_text_static(label->label, kelo_string_get_cstr(label->text));
}

void label_set_text(Label* label, const char* text) {
    kelo_check(label && text);
    kelo_string_set_str(label->text, text);
    label_show_text(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    kelo_check(label && format);
    va_list args;
    va_start(args, format);
    kelo_string_vprintf(label->text, format, args);
    va_end(args);
    label_show_text(label);
}

void label_set_text_color(Label* label, Color color) {
    kelo_check(label);
    lv_obj_set_style_text_color(label->label, widgets_lv_color(color), LV_PART_MAIN);
    /* LVGL's colour type has no alpha channel, so alpha goes into the text opacity. */
    lv_obj_set_style_text_opa(label->label, color.a, LV_PART_MAIN);
}

void label_set_inline_text_color_formatting(Label* label, bool enabled) {
    kelo_check(label);
    /* While enabled, markup such as #ff0000 red# colours the word and is not shown itself. */
    lv_label_set_recolor(label->label, enabled);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    kelo_check(label);
    lv_obj_set_style_text_line_space(&label->base.base, spacing, LV_PART_MAIN);
}

void label_set_text_align(Label* label, TextAlign align) {
    kelo_check(label && align < TextAlignMax);
    lv_obj_set_style_text_align(&label->base.base, (lv_text_align_t)align, LV_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    kelo_check(label && mode < LabelLongContentModeCount);
    /* A size given while it matched the content sent no size change: the cut modes need the box now. */
    label_fit_inner(label);
    /* Set before the mode, so that a scroll animation started by the mode change already finds it. */
    lv_obj_set_style_anim_duration(label->label, duration, LV_PART_MAIN);
    lv_label_set_long_mode(label->label, (lv_label_long_mode_t)mode);
}

uint32_t label_calculate_scroll_duration(const Label* label, uint32_t rate_ppm) {
    kelo_check(label && rate_ppm != 0);
    lv_obj_update_layout(&label->base.base);
    const lv_font_t* font = lv_obj_get_style_text_font(label->label, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(&label->base.base, LV_PART_MAIN);
    const char* text = kelo_string_get_cstr(label->text);
    /* Measures the whole text as one unwrapped line; the length is in bytes, not characters, so
       strlen fits UTF-8 too. */
    int32_t text_width = lv_text_get_width(text, (uint32_t)strlen(text), font, letter_space);
    int32_t space_width = lv_font_get_glyph_width(font, ' ', 0);
    return label_scroll_duration(text_width, space_width, rate_ppm);
}

void label_set_font(Label* label, const char* font_path) {
    kelo_check(label && font_path);
    /* NULL on the first call, when there is nothing to give back; after that, each load is matched
       by one unload, here or in the destructor. */
    if(label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    label->loaded_font = font_registry_load_font(label->font_registry, font_path);
    lv_obj_set_style_text_font(label->label, label->loaded_font, LV_PART_MAIN);
}
