/*
 * Lays out two labels in a row as wide as its parent, with the flex layout and measuring done
 * through LVGL directly. The alloc function builds the row and both labels, and the setters then
 * fill them. Setting the text measures the row, the title and the text to decide whether the text
 * must be narrowed, so the title should be set first: a later title does not trigger a new
 * measurement. The view owns its row, and the labels belong to the row.
 */
#include "named_label_view.h"

#include <stdlib.h>

#include "gfx/lv.h"
#include "kelo_check.h"
#include "label.h"

#define NAMED_LABEL_SCROLL_DURATION_MS 3000U

struct NamedLabelView {
    Widget* base;
    Label* title_obj;
    Label* text_obj;
};

NamedLabelView* named_label_view_back_alloc(Widget* parent) {
    kelo_check(parent);
    NamedLabelView* view = calloc(1, sizeof(NamedLabelView));
    kelo_check(view);
    view->base = widget_alloc(parent);
    /* The LVGL object inside the widget, for the flex calls made on it directly. */
    lv_obj_t* obj = &view->base->base;
    widget_set_width(view->base, LV_PCT(100));
    widget_set_height_content(view->base);
    widget_set_padding(view->base, 0, 0, 2, 2);
    widget_set_scrollbar_mode(view->base, WidgetScrollBarModeOff);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    view->title_obj = label_alloc(view->base);
    widget_set_size_content(label_get_base(view->title_obj));
    label_set_long_content_mode(view->title_obj, LabelLongContentModeWrap, 0);
    view->text_obj = label_alloc(view->base);
    widget_set_size_content(label_get_base(view->text_obj));
    label_set_long_content_mode(view->text_obj, LabelLongContentModeScroll, NAMED_LABEL_SCROLL_DURATION_MS);
    return view;
}

void named_label_view_back_free(NamedLabelView* view) {
    kelo_check(view);
    /* Frees the labels along with the row they sit in; the view's own memory follows. */
    widget_free(view->base);
    free(view);
}

Widget* named_label_view_get_base(NamedLabelView* view) {
    kelo_check(view);
    return view->base;
}

void named_label_set_title(NamedLabelView* view, const char* text) {
    kelo_check(view && text);
    label_set_text(view->title_obj, text);
}

void named_label_set_text(NamedLabelView* view, const char* text) {
    kelo_check(view && text);
    Widget* text_base = label_get_base(view->text_obj);
    label_set_text(view->text_obj, text);
    /* An earlier long text may have left a fixed width. Going back to the content's width makes
       the measurement below see the whole new text, and lets a short one shrink again. */
    widget_set_width_content(text_base);
    /* LVGL puts layout off until it next refreshes, so without this the widths read below would
       still be those of the old text. */
    lv_obj_update_layout(&view->base->base);
    int32_t view_width = lv_obj_get_content_width(&view->base->base);
    int32_t title_width = widget_get_width(label_get_base(view->title_obj));
    int32_t text_width = widget_get_width(text_base);
    if(view_width < title_width + text_width) {
        /* With a row of 100, a title of 60 and a text of 50, the sum of 110 is too wide and the
           text gets 40. A sum of exactly 100 fits and is left alone. A title as wide as the row or
           wider leaves 0, never a negative width. */
        widget_set_width(text_base, view_width > title_width ? view_width - title_width : 0);
        /* The cut modes need the new box now. */
        label_set_long_content_mode(view->text_obj, LabelLongContentModeScroll, NAMED_LABEL_SCROLL_DURATION_MS);
    }
}

void named_label_set_text_color(NamedLabelView* view, Color color) {
    kelo_check(view);
    lv_obj_t* obj = &view->base->base;
    lv_obj_set_style_text_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    /* Opacity is a style of its own in LVGL, and lv_color_make takes no alpha, so it is set
       separately. */
    lv_obj_set_style_text_opa(obj, color.a, LV_PART_MAIN);
    /* The theme styles each label's text itself, which wins over what the row would pass down. */
    label_set_text_color(view->title_obj, color);
    label_set_text_color(view->text_obj, color);
}
