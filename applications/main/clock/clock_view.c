/*
 * Shows the time as an LVGL widget made of nested flex boxes: a row with the calendar leaf, then a
 * column with the time and meridian above the date line. The setters keep the format and the
 * seconds and date choices, and the time setter reads them when it writes the labels, so they are
 * best set before it. The constructor loads the fonts and builds the children, and the destructor
 * returns the fonts to the registry.
 */
#include "clock_view.h"

#include <flex_box.h>
#include <font_registry.h>
#include <image.h>
#include <kelo_check.h>
#include <kelo_record.h>
#include <label.h>

#define CLOCK_VIEW_ROW_SPACING 2
#define CLOCK_VIEW_TIME_SPACING 1
/* About half of the full 255, so the date looks dimmer than the time. */
#define CLOCK_VIEW_DATE_OPACITY 127
#define CLOCK_VIEW_DATE_LIFT (-2)

static const Color clock_view_white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};
static const Color clock_view_day_color = {.b = 0x32, .g = 0x32, .r = 0x32, .a = 0xFF};

/* By month 1 to 12 and by day of week 1 (Monday) to 7; index 0 is no name. */
static const char* const month_short_names[] = {
    NULL, "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};
static const char* const weekday_short_names[] = {NULL, "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct ClockView {
    /* Must stay first: the constructor and destructor cast the LVGL object pointer straight to
       ClockView, which works only while the base sits at offset 0. */
    Widget base;
    FontRegistry* font_registry;
    const lv_font_t* font_time;
    const lv_font_t* font_small;
    const lv_font_t* font_day;
    Image* calendar;
    Label* day_label;
    Label* time_label;
    Label* meridian_label;
    Label* date_label;
    bool show_seconds;
    bool show_date;
    TimeSettingTimeFormat time_format;
};

static Label* clock_view_label(Widget* parent, const char* font_path, Color color) {
    Label* label = label_alloc(parent);
    label_set_font(label, font_path);
    label_set_text_color(label, color);
    return label;
}

static void clock_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ClockView* view = (ClockView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    /* Held for the view's life, so the labels' own loads never read the card again. */
    view->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    /* The returned pointers are kept because the destructor has to unload the same three fonts. */
    view->font_time = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_TIME);
    view->font_small = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_SMALL);
    view->font_day = font_registry_load_font(view->font_registry, CLOCK_VIEW_FONT_DAY);

    FlexBox* row = flex_box_alloc(&view->base);
    flex_box_set_flow(row, FlexBoxFlowRow);
    flex_box_set_align(row, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(row, CLOCK_VIEW_ROW_SPACING);
    Widget* row_base = flex_box_get_base(row);

    view->calendar = image_alloc(row_base);
    image_set_source(view->calendar, CLOCK_VIEW_CALENDAR_IMAGE);
    view->day_label = clock_view_label(image_get_base(view->calendar), CLOCK_VIEW_FONT_DAY, clock_view_day_color);
    /* Bottom-middle on the leaf, without the 2-pixel drop: the superscript font has one blank row
     * below its digits, so the drop would cut the day's last row at the leaf's bottom edge. */
    Widget* day = label_get_base(view->day_label);
    widget_set_align(day, AlignBottomMid);
    widget_set_padding(day, 1, 0, 0, 0);

    FlexBox* column = flex_box_alloc(row_base);
    flex_box_set_flow(column, FlexBoxFlowColumn);
    Widget* column_base = flex_box_get_base(column);

    FlexBox* time_row = flex_box_alloc(column_base);
    flex_box_set_flow(time_row, FlexBoxFlowRow);
    flex_box_set_align(time_row, FlexBoxAlignStart, FlexBoxAlignEnd);
    flex_box_set_spacing(time_row, CLOCK_VIEW_TIME_SPACING);
    view->time_label = clock_view_label(flex_box_get_base(time_row), CLOCK_VIEW_FONT_TIME, clock_view_white);
    view->meridian_label = clock_view_label(flex_box_get_base(time_row), CLOCK_VIEW_FONT_SMALL, clock_view_white);
    widget_set_visible(label_get_base(view->meridian_label), false);

    /* A copy, so lowering its opacity leaves the shared white of the time and meridian labels
       unchanged. */
    Color date_color = clock_view_white;
    date_color.a = CLOCK_VIEW_DATE_OPACITY;
    view->date_label = clock_view_label(column_base, CLOCK_VIEW_FONT_SMALL, date_color);
    /* Up into the two blank rows above the small font's capitals, clear of the time's last row. */
    lv_obj_set_style_translate_y(&label_get_base(view->date_label)->base, CLOCK_VIEW_DATE_LIFT, LV_PART_MAIN);

    /* Agrees with the meridian label hidden above. The two must change together, as
       clock_view_set_time_format does. */
    view->time_format = TimeSettingTimeFormat24h;
}

/* LVGL deletes an object's children before it calls the destructor, so the labels are gone when
   their fonts are unloaded. The registry record is closed last because the unloads still use it. */
static void clock_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ClockView* view = (ClockView*)obj;
    font_registry_unload_font(view->font_registry, view->font_time);
    font_registry_unload_font(view->font_registry, view->font_small);
    font_registry_unload_font(view->font_registry, view->font_day);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

/* LVGL allocates instance_size bytes for each object and runs the widget class's constructor
   before this one, so the base is ready when the children are added. */
const lv_obj_class_t clock_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = clock_view_constructor,
    .destructor_cb = clock_view_destructor,
    .name = "widget-clock-view",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(ClockView),
};

ClockView* clock_view_alloc(Widget* parent) {
    kelo_check(parent);
    return (ClockView*)widget_create_obj(&clock_view_lvgl_class, &parent->base);
}

/* Not needed when a parent is deleted, since LVGL then deletes the view and runs its destructor as
   well. The Main scene relies on that. */
void clock_view_free(ClockView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* clock_view_get_base(ClockView* view) {
    kelo_check(view);
    return &view->base;
}

void clock_view_set_show_seconds(ClockView* view, bool show) {
    kelo_check(view);
    view->show_seconds = show;
}

/* The constructor leaves the leaf and the date line visible, so a view without a date needs this
   call with false after it is allocated. */
void clock_view_set_show_date(ClockView* view, bool show) {
    kelo_check(view);
    view->show_date = show;
    /* The day label is a child of the leaf and appears or disappears with it. */
    widget_set_visible(image_get_base(view->calendar), show);
    widget_set_visible(label_get_base(view->date_label), show);
}

/* The meridian label shows or hides at once, but the hour and the AM or PM text are written with
   the next time set. */
void clock_view_set_time_format(ClockView* view, TimeSettingTimeFormat format) {
    kelo_check(view);
    kelo_check(format == TimeSettingTimeFormat24h || format == TimeSettingTimeFormat12h);
    view->time_format = format;
    widget_set_visible(label_get_base(view->meridian_label), format == TimeSettingTimeFormat12h);
}

void clock_view_set_date_time(ClockView* view, const DateTime* date_time) {
    kelo_check(view && date_time);
    unsigned char hour = date_time->hour;
    /* The minimum width of the hour, passed to the format's asterisk. With 2, hour 9 and minute 5
       give "09:05"; the 12-hour format sets 0 and gives "9:05". */
    int width = 2;
    if(view->time_format == TimeSettingTimeFormat12h) {
        /* Decided from the 24-hour value, so it must come before the conversion: 13 becomes 1
           below and would then read as AM. */
        label_set_text(view->meridian_label, hour <= 11 ? "AM" : "PM");
        /* Hour 0 becomes 12 AM, 12 stays 12 PM, and 13 to 23 become 1 to 11 PM. */
        if(hour == 0) {
            hour = 12;
        } else if(hour > 12) {
            hour -= 12;
        }
        width = 0;
    }
    if(view->show_seconds) {
        label_set_text_fmt(view->time_label, "%0*hhu:%02hhu:%02hhu", width, hour, date_time->minute, date_time->second);
    } else {
        label_set_text_fmt(view->time_label, "%0*hhu:%02hhu", width, hour, date_time->minute);
    }

    /* With the date hidden, the date fields are neither checked nor used. */
    if(view->show_date) {
        /* Both values index the name tables, where 0 holds NULL and anything above the range lies
           past the end. Day 14, month 3 and day of week 5 give "14" on the leaf and "Mar, Fri"
           below the time. */
        kelo_check(date_time->month >= 1 && date_time->month <= 12);
        kelo_check(date_time->dayofweek >= 1 && date_time->dayofweek <= 7);
        label_set_text_fmt(view->day_label, "%hhu", date_time->dayofmonth);
        label_set_text_fmt(view->date_label, "%s, %s", month_short_names[date_time->month],
                           weekday_short_names[date_time->dayofweek]);
    }
}
