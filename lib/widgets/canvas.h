/*
 * Canvas widget: an RGB888 pixel surface of fixed size for pixels, lines and rectangles. Rectangles
 * are queued between canvas_draw_begin and canvas_draw_end (brackets nest; the outermost end renders
 * and redraws). Countdown widget: the time left until, or passed since, a moment, from the real-time
 * clock, changing once a clock second, with a callback while a countdown stands at zero. Under the GUI
 * lock; every function crashes on a NULL instance.
 */
#pragma once

#include <widget.h>

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Canvas Canvas;

extern const lv_obj_class_t canvas_lvgl_class;

/* width and height not 0. */
Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);
void canvas_draw_begin(Canvas* canvas);
/* Outside a bracket it crashes. */
void canvas_draw_end(Canvas* canvas);
/* Clears the whole buffer to black, wherever the canvas is placed. */
void canvas_clear(Canvas* canvas);
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
/* The whole canvas in the fill colour. */
void canvas_fill(Canvas* canvas);
/* One pixel at full opacity, written at once (shown at the next end or redraw); points outside are
 * ignored. */
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
/* A one-pixel line in the line colour. */
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* Inside a bracket only: a border in the line colour and width, filled in the fill colour if asked. */
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);

typedef struct Countdown Countdown;

typedef enum {
    CountdownDirectionTimeLeft = 0,
    CountdownDirectionTimeSince = 1,
    CountdownDirectionMAX = 2,
} CountdownDirection;

typedef enum {
    CountdownShowHourAlways = 0,
    CountdownShowHourWhenNonZero = 1,
    CountdownShowHourMAX = 2,
} CountdownShowHour;

typedef void (*CountdownCallback)(void* context);

Countdown* countdown_alloc(Widget* parent);
void countdown_free(Countdown* countdown);
Widget* countdown_get_base(Countdown* countdown);
/* Called once a second while a TimeLeft countdown stands at zero. */
void countdown_set_callback(Countdown* countdown, CountdownCallback callback, void* context);
void countdown_set_text_color(Countdown* countdown, Color color);
void countdown_set_text_font(Countdown* countdown, const char* font_path);
/* Shows the time at once and then follows the clock. Hours stop at 99. */
void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours);
/* The text keeps its last value. */
void countdown_stop(Countdown* countdown);

#ifdef __cplusplus
}
#endif
