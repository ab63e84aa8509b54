/*
 * Provides two widgets: a drawing surface and a clock-driven countdown. The surface draws in two
 * ways: pixels, lines and clearing write straight to the buffer, while rectangles become library
 * draw tasks on a layer that exists between begin and end. The outermost end renders those tasks
 * or merely requests a redraw. The countdown polls the real-time clock from a timer, rewrites its
 * label when the second changes and calls back once the time left is zero.
 */
#include "canvas.h"

#include "widget_rules.h"
#include "widgets_i.h"

#include <datetime.h>
#include <font_registry.h>
#include <kelo_hal_rtc.h>
#include <kelo_record.h>

#include <string.h>

struct Canvas {
    /* First member, so that a Widget or library object pointer can be cast to Canvas. */
    Widget base;
    lv_obj_t* canvas;
    lv_draw_buf_t* draw_buf;
    Color fill_color;
    Color line_color;
    /* Applies to rectangle borders; lines are drawn one pixel wide whatever its value. */
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    /* Usable only while draw_nested is above 0. */
    lv_layer_t layer;
    /* Number of open canvas_draw_begin calls. */
    size_t draw_nested;
};

static void canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Canvas* canvas = (Canvas*)obj;
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = (Color){.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};
    canvas->line_color = canvas->fill_color;
    canvas->line_width = 1;
    canvas->fill_opacity = LV_OPA_COVER;
    canvas->line_opacity = LV_OPA_COVER;
}

static void canvas_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Canvas* canvas = (Canvas*)obj;
    /* The buffer is created after the constructor has run, in canvas_alloc where the size is
       known, so it may still be unset here. */
    if(canvas->draw_buf) lv_draw_buf_destroy(canvas->draw_buf);
}

const lv_obj_class_t canvas_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = canvas_constructor,
    .destructor_cb = canvas_destructor,
    .name = "widget-canvas",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(Canvas),
};

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
    kelo_check(parent && width > 0 && height > 0);
    Canvas* canvas = (Canvas*)widgets_create(&canvas_lvgl_class, &parent->base);
    canvas->draw_buf = lv_draw_buf_create((uint32_t)width, (uint32_t)height, LV_COLOR_FORMAT_RGB888, LV_STRIDE_AUTO);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    kelo_check(canvas);
    lv_obj_delete(&canvas->base.base);
}

Widget* canvas_get_base(Canvas* canvas) {
    kelo_check(canvas);
    return &canvas->base;
}

void canvas_draw_begin(Canvas* canvas) {
    kelo_check(canvas);
    /* Only the outermost begin prepares the layer; a nested one would reset it and drop the tasks
       collected so far. */
    if(canvas->draw_nested == 0) {
        /* The library's drawing calls run outside a refresh only on a display marked as refreshing. */
        lv_refr_set_disp_refreshing(lv_obj_get_display(canvas->canvas));
        lv_canvas_init_layer(canvas->canvas, &canvas->layer);
    }
    canvas->draw_nested++;
}

void canvas_draw_end(Canvas* canvas) {
    /* An end without a begin crashes here instead of wrapping the unsigned counter. */
    kelo_check(canvas && canvas->draw_nested > 0);
    /* With two nested pairs the counter runs 1, 2, 1, 0, and the drawing is completed at 0. */
    if(--canvas->draw_nested > 0) return;
    if(canvas->layer.task_head != NULL) {
        lv_canvas_finish_layer(canvas->canvas, &canvas->layer);
    } else {
        /* Without tasks there is nothing to render, but pixels may have been written directly, so
           the canvas still needs a redraw. */
        lv_obj_invalidate(canvas->canvas);
    }
}

void canvas_clear(Canvas* canvas) {
    kelo_check(canvas);
    /* All zero bytes are black in RGB888. Nothing is invalidated here; a surrounding begin and end
       pair does that. */
    memset(canvas->draw_buf->data, 0, canvas->draw_buf->data_size);
}

void canvas_set_fill_color(Canvas* canvas, Color color) {
    kelo_check(canvas);
    canvas->fill_color = color;
}

void canvas_set_line_color(Canvas* canvas, Color color) {
    kelo_check(canvas);
    canvas->line_color = color;
}

void canvas_set_line_width(Canvas* canvas, int32_t width) {
    kelo_check(canvas);
    canvas->line_width = width;
}

void canvas_fill(Canvas* canvas) {
    kelo_check(canvas);
    lv_canvas_fill_bg(canvas->canvas, widgets_lv_color(canvas->fill_color), canvas->fill_opacity);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    LV_ASSERT_NULL(canvas);
    lv_draw_buf_t* buf = canvas->draw_buf;
    /* Points outside the buffer are dropped, which lets lines run past the edges. */
    if(x < 0 || y < 0 || (uint32_t)x >= buf->w || (uint32_t)y >= buf->h) return;
    kelo_check(buf->cf == LV_COLOR_FORMAT_RGB888);
    /* Rows are stride bytes apart, pixels 3 bytes: with a stride of 216, the pixel at x 2, y 1
       starts at byte 222. */
    uint8_t* p = buf->data + (size_t)y * buf->stride + (size_t)x * 3U;
    /* RGB888 is stored blue first. The color's alpha is not used. */
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
}

static void canvas_plot_line_pixel(void* context, int32_t x, int32_t y) {
    Canvas* canvas = context;
    canvas_draw_pixel(canvas, x, y, canvas->line_color);
}

void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    kelo_check(canvas);
    /* Each point goes through the pixel callback above and so is clipped one by one; no layer is
       involved. */
    canvas_line_walk(x1, y1, x2, y2, canvas_plot_line_pixel, canvas);
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    /* The rectangle is queued on the layer, so it needs an open begin. */
    kelo_check(canvas && canvas->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    /* Zeroing also sets the background opacity to 0, which is why an unfilled rectangle shows just
       its border. */
    memset(&dsc, 0, sizeof(dsc));
    /* The rectangle as a whole is opaque; its border and fill carry their own opacities. */
    dsc.opa = LV_OPA_COVER;
    dsc.border_color = widgets_lv_color(canvas->line_color);
    dsc.border_width = canvas->line_width;
    dsc.border_opa = canvas->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    if(fill) {
        dsc.bg_color = widgets_lv_color(canvas->fill_color);
        dsc.bg_opa = canvas->fill_opacity;
    }
    lv_area_t area;
    /* Library areas include their last pixel: x 10 with width 5 ends at 14. */
    lv_area_set(&area, x, y, x + width - 1, y + height - 1);
    lv_draw_rect(&canvas->layer, &dsc, &area);
}

/* ---- countdown ---- */

struct Countdown {
    Widget base;
    lv_obj_t* label;
    lv_timer_t* timer;
    FontRegistry* font_registry;
    /* The font this widget has to unload, from the last countdown_set_text_font. */
    const lv_font_t* loaded_font;
    /* The end moment when counting time left, the start moment otherwise. */
    time_t timestamp;
    uint8_t last_update_second;
    CountdownDirection direction;
    CountdownShowHour hours;
    CountdownCallback callback;
    void* context;
};

/* No clock second has this value: the next update always redraws. */
#define COUNTDOWN_SECOND_NONE 0xFF

static void countdown_update(Countdown* countdown) {
    DateTimeMs now = kelo_hal_rtc_get_datetime();
    /* The timer ticks about ten times a second; ticks within a second already shown stop here. */
    if(now.dt.second == countdown->last_update_second) return;
    countdown->last_update_second = now.dt.second;
    int64_t now_s = (int64_t)datetime_datetime_to_timestamp(&now.dt);
    /* With a timestamp of 1000, time left at 990 is 10, and elapsed time at 1010 is 10 as well. */
    int64_t d = countdown->direction == CountdownDirectionTimeLeft ? (int64_t)countdown->timestamp - now_s
                                                                   : now_s - (int64_t)countdown->timestamp;
    /* Past the end, or before the start, the text stays at zero instead of going negative. */
    if(d < 0) d = 0;
    char text[COUNTDOWN_TEXT_SIZE];
    countdown_format_text(text, d, countdown->hours == CountdownShowHourAlways);
    lv_label_set_text(countdown->label, text);
    /* Holds for every new second after the end too, so the callback repeats until the countdown is
       stopped or given another moment. */
    if(countdown->direction == CountdownDirectionTimeLeft && d == 0 && countdown->callback) {
        countdown->callback(countdown->context);
    }
}

static void countdown_timer_tick(lv_timer_t* timer) {
    countdown_update(lv_timer_get_user_data(timer));
}

static void countdown_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Countdown* countdown = (Countdown*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    countdown->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    countdown->label = lv_label_create(obj);
    /* 100 ms keeps the label within about a tenth of a second of the clock. */
    countdown->timer = lv_timer_create(countdown_timer_tick, 100, countdown);
    lv_timer_set_repeat_count(countdown->timer, -1);
    /* There is no moment to count to before countdown_begin. */
    lv_timer_pause(countdown->timer);
}

static void countdown_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    Countdown* countdown = (Countdown*)obj;
    /* Deleted first, so no tick can run during the teardown. The font is returned next, while the
       registry record is still open. */
    lv_timer_delete(countdown->timer);
    if(countdown->loaded_font) font_registry_unload_font(countdown->font_registry, countdown->loaded_font);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

static const WidgetClassBehaviour countdown_behaviour = {
    .constructor_cb = countdown_constructor,
    .destructor_cb = countdown_destructor,
    .instance_size = sizeof(Countdown),
};

Countdown* countdown_alloc(Widget* parent) {
    kelo_check(parent);
    widget_class_set_behaviour(&countdown_lvgl_class, &countdown_behaviour);
    return (Countdown*)widgets_create(&countdown_lvgl_class, &parent->base);
}

void countdown_free(Countdown* countdown) {
    kelo_check(countdown);
    lv_obj_delete(&countdown->base.base);
}

Widget* countdown_get_base(Countdown* countdown) {
    kelo_check(countdown);
    return &countdown->base;
}

void countdown_set_callback(Countdown* countdown, CountdownCallback callback, void* context) {
    kelo_check(countdown);
    countdown->callback = callback;
    countdown->context = context;
}

void countdown_set_text_color(Countdown* countdown, Color color) {
    kelo_check(countdown);
    lv_obj_set_style_text_color(countdown->label, widgets_lv_color(color), LV_PART_MAIN);
    /* A library color has no alpha, so the alpha is applied as text opacity. */
    lv_obj_set_style_text_opa(countdown->label, color.a, LV_PART_MAIN);
}

void countdown_set_text_font(Countdown* countdown, const char* font_path) {
    kelo_check(countdown && font_path);
    if(countdown->loaded_font) font_registry_unload_font(countdown->font_registry, countdown->loaded_font);
    /* Remembered so that the next change or the destructor can unload it; the widget holds one
       font at a time. */
    countdown->loaded_font = font_registry_load_font(countdown->font_registry, font_path);
    lv_obj_set_style_text_font(countdown->label, countdown->loaded_font, LV_PART_MAIN);
}

void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours) {
    kelo_check(countdown && direction < CountdownDirectionMAX && hours < CountdownShowHourMAX);
    countdown->timestamp = time;
    countdown->direction = direction;
    countdown->hours = hours;
    /* A new moment shows at once, also within the clock second of the last update. */
    countdown->last_update_second = COUNTDOWN_SECOND_NONE;
    /* Draws without waiting for a tick. If the moment has already passed, the callback runs inside
       this call, so set it beforehand. */
    countdown_update(countdown);
    lv_timer_resume(countdown->timer);
}

void countdown_stop(Countdown* countdown) {
    kelo_check(countdown);
    /* The label keeps its last text; countdown_begin starts the timer again. */
    lv_timer_pause(countdown->timer);
}
