/*
 * Draws a chosen test pattern in a chosen grey on the back display about sixty times a second, and
 * names both on the front display. Key presses arrive on the GUI thread and are posted as one-byte
 * events to a queue. The event loop drains the queue and changes two indices, one into the colour
 * table and one into the pattern table. A periodic timer on the same loop redraws from those
 * indices, so a key press shows at the next tick. Drawing and label updates happen under the GUI
 * lock, and the timer is started once everything it touches exists.
 */
#include "back_display_test.h"

#include <stdbool.h>
#include <stdlib.h>

#include "canvas.h"
#include "color.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "label.h"

#define BACK_DISPLAY_TEST_WIDTH 160
#define BACK_DISPLAY_TEST_HEIGHT 80
#define BACK_DISPLAY_TEST_QUEUE_SIZE 16U
#define BACK_DISPLAY_TEST_REDRAW_MS 16U
#define BACK_DISPLAY_TEST_BANDS 16
#define BACK_DISPLAY_TEST_BAR 10
/* Half the bar's thickness, so the bars of two successive frames overlap by 5 pixels. */
#define BACK_DISPLAY_TEST_BAR_STEP 5
#define BACK_DISPLAY_TEST_SCROLL_MS 3000U /* one way of a pattern name wider than the front */

typedef enum {
    BackDisplayTestAppEventPrevColor = 0,
    BackDisplayTestAppEventNextColor = 1,
    BackDisplayTestAppEventNextPattern = 2,
    BackDisplayTestAppEventExit = 3,
} BackDisplayTestAppEvent;

/* Values are indices into the colour table and run opposite to the names: index 0 is level 15
   (white), index 15 is level 0 (black). */
typedef enum {
    BackDisplayTestColor15 = 0,
    BackDisplayTestColor0 = 15,
    BackDisplayTestColorCount = 16,
} BackDisplayTestColor;

/* The count sizes the pattern table and wraps the selection, so it has to grow with the table. A
   count larger than the number of rows would leave a null draw pointer at the end. */
typedef enum {
    BackDisplayTestPatternFill = 0,
    BackDisplayTestPatternCount = 13,
} BackDisplayTestPattern;

typedef struct BackDisplayTestApp BackDisplayTestApp;

/* Called between canvas begin and end, with the canvas cleared and the GUI lock held. The colour
   is a table index, not an RGB value. */
typedef void (*BackDisplayTestPatternDraw)(BackDisplayTestApp* app, uint32_t color);

typedef struct {
    uint32_t color;
    const char* name;
} BackDisplayTestColorDef;

typedef struct {
    BackDisplayTestPatternDraw draw;
    const char* name;
} BackDisplayTestPatternDef;

struct BackDisplayTestApp {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    KeloEventLoopTimer* timer;
    Gui* gui;
    Widget* app_window;
    Label* pattern_label;
    Canvas* canvas;
    uint32_t current_pattern; /* BackDisplayTestPattern */
    uint32_t current_color;   /* BackDisplayTestColor */
    /* Position of the moving bars, carried from one redraw to the next. Both start at 0 through
       calloc and keep their value while another pattern is shown. */
    int32_t tearing_x;
    int32_t tearing_y;
};

/* White first, each next 0x11 darker per channel. */
static const BackDisplayTestColorDef back_display_test_colors[BackDisplayTestColorCount] = {
    {0xFFFFFF, "15"}, {0xEEEEEE, "14"}, {0xDDDDDD, "13"}, {0xCCCCCC, "12"}, {0xBBBBBB, "11"}, {0xAAAAAA, "10"},
    {0x999999, "9"},  {0x888888, "8"},  {0x777777, "7"},  {0x666666, "6"},  {0x555555, "5"},  {0x444444, "4"},
    {0x333333, "3"},  {0x222222, "2"},  {0x111111, "1"},  {0x000000, "0"},
};

static Color bdt_color(uint32_t index) {
    /* The index is not checked here; callers keep it in 0 to 15. */
    return color_hex_to_rgb(back_display_test_colors[index].color);
}

static uint32_t bdt_random_below(uint32_t limit) {
    /* Gives 0 to limit - 1; the limit must not be 0. */
    return kelo_hal_random_get() % limit;
}

static void bdt_rect(BackDisplayTestApp* app, Color color, int32_t x, int32_t y, int32_t width, int32_t height) {
    /* Lets callers pass an empty size, as the random squares do when their side comes out as 0. */
    if(width <= 0 || height <= 0) return;
    /* Sets both colours so that neither is left over from an earlier draw. */
    canvas_set_line_color(app->canvas, color);
    canvas_set_fill_color(app->canvas, color);
    canvas_draw_rect(app->canvas, x, y, width, height, true);
}

static void bdt_fill(BackDisplayTestApp* app, uint32_t color) {
    canvas_set_fill_color(app->canvas, bdt_color(color));
    canvas_fill(app->canvas);
}

static void bdt_fill_inverted(BackDisplayTestApp* app, uint32_t color) {
    /* Mirrors the index within the table: index 3 (0xCCCCCC) becomes 15 - 3 = 12 (0x333333). */
    bdt_fill(app, BackDisplayTestColor0 - color);
}

static void bdt_checker(BackDisplayTestApp* app, uint32_t color) {
    for(int32_t y = 0; y < BACK_DISPLAY_TEST_HEIGHT; y += 16) {
        for(int32_t x = 0; x < BACK_DISPLAY_TEST_WIDTH; x += 16) {
            /* Squares whose column and row numbers add up to an even number are drawn, starting
               with the top left one: 25 of the 10 by 5 grid. The others keep the cleared
               background. */
            if(((x / 16 + y / 16) & 1) == 0) bdt_rect(app, bdt_color(color), x, y, 16, 16);
        }
    }
}

/* Band i in grey i, where keep(i, color) says. */
static void bdt_bands(BackDisplayTestApp* app, uint32_t color, bool vertical, bool reversed) {
    /* 160 / 16 = 10 pixels for vertical bands and 80 / 16 = 5 for horizontal ones. Both divide
       evenly, so 16 bands reach exactly to the edge. */
    const int32_t size = (vertical ? BACK_DISPLAY_TEST_WIDTH : BACK_DISPLAY_TEST_HEIGHT) / BACK_DISPLAY_TEST_BANDS;
    for(uint32_t i = 0; i < BACK_DISPLAY_TEST_BANDS; i++) {
        /* The colour decides how many bands appear, while the place and grey of band i stay the
           same in both directions. With color 3 the normal form shows bands 3 to 15, and the
           reversed form shows those with 15 - i > 3, which are 0 to 11. With color 15 the normal
           form shows band 15 alone and the reversed form shows none. */
        bool shown = reversed ? (BACK_DISPLAY_TEST_BANDS - 1U - i) > color : i >= color;
        if(!shown) continue;
        if(vertical) {
            bdt_rect(app, bdt_color(i), (int32_t)i * size, 0, size, BACK_DISPLAY_TEST_HEIGHT);
        } else {
            bdt_rect(app, bdt_color(i), 0, (int32_t)i * size, BACK_DISPLAY_TEST_WIDTH, size);
        }
    }
}

static void bdt_gradient_h(BackDisplayTestApp* app, uint32_t color) {
    bdt_bands(app, color, true, false);
}

static void bdt_gradient_v(BackDisplayTestApp* app, uint32_t color) {
    bdt_bands(app, color, false, false);
}

static void bdt_gradient_hr(BackDisplayTestApp* app, uint32_t color) {
    bdt_bands(app, color, true, true);
}

static void bdt_gradient_vr(BackDisplayTestApp* app, uint32_t color) {
    bdt_bands(app, color, false, true);
}

static void bdt_rand(BackDisplayTestApp* app, uint32_t color) {
    /* 160 * 80 / 10 = 1280 draws per frame. Positions may repeat, so the number of distinct pixels
       can be lower. */
    for(uint32_t i = 0; i < BACK_DISPLAY_TEST_WIDTH * BACK_DISPLAY_TEST_HEIGHT / 10; i++) {
        int32_t x = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_WIDTH);
        int32_t y = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_HEIGHT);
        canvas_draw_pixel(app->canvas, x, y, bdt_color(color));
    }
}

static void bdt_rand_grey(BackDisplayTestApp* app, uint32_t color) {
    /* The table's greys have equal channels, so red alone gives the brightness. */
    const uint8_t top = bdt_color(color).r;
    for(uint32_t i = 0; i < BACK_DISPLAY_TEST_WIDTH * BACK_DISPLAY_TEST_HEIGHT / 10; i++) {
        int32_t x = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_WIDTH);
        int32_t y = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_HEIGHT);
        uint32_t random = kelo_hal_random_get();
        /* Greys stay below the chosen one: white gives 0 to 254. For black the remainder would
           divide by zero, so the low 8 bits of the random number are used instead, which gives the
           full range. */
        uint8_t grey = (uint8_t)(top ? random % top : random);
        canvas_draw_pixel(app->canvas, x, y, (Color){.b = grey, .g = grey, .r = grey, .a = 0xFF});
    }
}

static void bdt_rand_lines(BackDisplayTestApp* app, uint32_t color) {
    /* Set once, as the 30 lines share one colour. */
    canvas_set_line_color(app->canvas, bdt_color(color));
    for(uint32_t i = 0; i < 30; i++) {
        int32_t x1 = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_WIDTH);
        int32_t y1 = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_HEIGHT);
        int32_t x2 = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_WIDTH);
        int32_t y2 = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_HEIGHT);
        canvas_draw_line(app->canvas, x1, y1, x2, y2);
    }
}

static void bdt_rand_squares(BackDisplayTestApp* app, uint32_t color) {
    for(uint32_t i = 0; i < 10; i++) {
        int32_t x = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_WIDTH);
        int32_t y = (int32_t)bdt_random_below(BACK_DISPLAY_TEST_HEIGHT);
        /* Sides run from 0 to 19 pixels. A square that starts near the right or bottom edge
           reaches past it, for example from x 159 to beyond 170; the coordinates are not trimmed
           here. */
        int32_t side = (int32_t)bdt_random_below(20);
        bdt_rect(app, bdt_color(color), x, y, side, side);
    }
}

static void bdt_tearing_v(BackDisplayTestApp* app, uint32_t color) {
    bdt_rect(app, bdt_color(color), app->tearing_x, 0, BACK_DISPLAY_TEST_BAR, BACK_DISPLAY_TEST_HEIGHT);
    /* Advances per redraw, not by elapsed time. The bar takes the 32 positions 0, 5, ... 155 and
       then starts again at 0, so one pass lasts about half a second at 16 ms a frame. */
    app->tearing_x += BACK_DISPLAY_TEST_BAR_STEP;
    if(app->tearing_x >= BACK_DISPLAY_TEST_WIDTH) app->tearing_x = 0;
}

static void bdt_tearing_h(BackDisplayTestApp* app, uint32_t color) {
    bdt_rect(app, bdt_color(color), 0, app->tearing_y, BACK_DISPLAY_TEST_WIDTH, BACK_DISPLAY_TEST_BAR);
    /* Same stepping over the height: 16 positions from 0 to 75, about a quarter of a second per
       pass. */
    app->tearing_y += BACK_DISPLAY_TEST_BAR_STEP;
    if(app->tearing_y >= BACK_DISPLAY_TEST_HEIGHT) app->tearing_y = 0;
}

/* Row order is the order in which Ok and Start step through the patterns. The fill comes first
   because the start index is 0. */
static const BackDisplayTestPatternDef back_display_test_patterns[BackDisplayTestPatternCount] = {
    {bdt_fill, "Fill"},
    {bdt_fill_inverted, "Fill inverted"},
    {bdt_checker, "Checker"},
    {bdt_gradient_h, "Gradient H"},
    {bdt_gradient_v, "Gradient V"},
    {bdt_gradient_hr, "Gradient HR"},
    {bdt_gradient_vr, "Gradient VR"},
    {bdt_rand, "Rand"},
    {bdt_rand_grey, "Rand Gr"},
    {bdt_rand_lines, "Rand Lines"},
    {bdt_rand_squares, "Rand Squares"},
    {bdt_tearing_v, "Tearing V"},
    {bdt_tearing_h, "Tearing H"},
};

/* ---- the loop ---- */

static void back_display_test_redraw(BackDisplayTestApp* app) {
    /* Held over drawing and label alike, since both change GUI objects. The percentage in the
       label is the mirrored index times 100 / 15: index 3 gives 12 * 6.67 = 80 %. */
    gui_lock(app->gui);
    canvas_draw_begin(app->canvas);
    /* Most patterns leave part of the canvas untouched, so without this the moving bars and random
       shapes would pile up over earlier frames. */
    canvas_clear(app->canvas);
    canvas_set_line_width(app->canvas, 1);
    back_display_test_patterns[app->current_pattern].draw(app, app->current_color);
    canvas_draw_end(app->canvas);
    /* White (index 0) is 100 %, black (index 15) 0 %. */
    label_set_text_fmt(app->pattern_label, "Color: %.0f%%\nPattern: %s",
                       (double)((float)(BackDisplayTestColor0 - app->current_color) * 6.6666665f),
                       back_display_test_patterns[app->current_pattern].name);
    gui_unlock(app->gui);
}

static void back_display_test_timer_callback(void* context) {
    /* Runs on the event loop, like the queue callback, so the two indices need no lock between
       them. */
    back_display_test_redraw(context);
}

/* GUI thread, lock held: never waits for room. */
static bool back_display_test_input_callback(const InputEvent* event, void* context) {
    BackDisplayTestApp* app = context;
    /* Other press types are reported as not handled. */
    if(event->type != InputTypeShort) return false;
    uint8_t app_event;
    switch(event->key) {
    case InputKeyUp:
        app_event = BackDisplayTestAppEventPrevColor;
        break;
    case InputKeyDown:
        app_event = BackDisplayTestAppEventNextColor;
        break;
    case InputKeyOk:
    case InputKeyStart:
        app_event = BackDisplayTestAppEventNextPattern;
        break;
    case InputKeyBack:
        app_event = BackDisplayTestAppEventExit;
        break;
    default:
        return false;
    }
    kelo_message_queue_put(app->event_queue, &app_event, 0);
    return true;
}

static void back_display_test_queue_callback(KeloEventLoopObject* object, void* context) {
    BackDisplayTestApp* app = context;
    uint8_t event;
    /* Several waiting presses are applied together, and the next timer tick draws just the final
       state. */
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        switch(event) {
        case BackDisplayTestAppEventPrevColor:
            /* The index is unsigned, so 0 is wrapped by hand to 15 instead of being decremented:
               from white, Up goes to black. */
            app->current_color = app->current_color == 0 ? BackDisplayTestColorCount - 1 : app->current_color - 1;
            break;
        case BackDisplayTestAppEventNextColor:
            app->current_color = (app->current_color + 1) % BackDisplayTestColorCount;
            break;
        case BackDisplayTestAppEventNextPattern:
            app->current_pattern = (app->current_pattern + 1) % BackDisplayTestPatternCount;
            break;
        case BackDisplayTestAppEventExit:
            /* Stops the loop but not this while, so events queued behind the exit are still taken
               out and applied. */
            kelo_event_loop_stop(app->event_loop);
            break;
        default:
            /* The input callback posts just the four values above, so another byte means the enum
               and this switch no longer agree. */
            kelo_crash("Unknown event");
        }
    }
}

static BackDisplayTestApp* back_display_test_alloc(void) {
    BackDisplayTestApp* app = calloc(1, sizeof(BackDisplayTestApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(BACK_DISPLAY_TEST_QUEUE_SIZE, sizeof(uint8_t));
    /* Created here but not started: the canvas and label it draws to do not exist yet. */
    app->timer = kelo_event_loop_timer_alloc(app->event_loop, back_display_test_timer_callback,
                                             KeloEventLoopTimerTypePeriodic, app);
    app->gui = kelo_record_open(RECORD_GUI);
    app->current_pattern = BackDisplayTestPatternFill;
    app->current_color = BackDisplayTestColor15;
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            back_display_test_queue_callback, app);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->app_window = widget_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    app->pattern_label = label_alloc(app->app_window);
    /* The display's width: a pattern name longer than that scrolls through it instead of being cut. */
    lv_obj_set_width(&label_get_base(app->pattern_label)->base, LV_PCT(100));
    label_set_long_content_mode(app->pattern_label, LabelLongContentModeScroll, BACK_DISPLAY_TEST_SCROLL_MS);
    /* The canvas sits on the system layer of the back display, whereas the label and the input
       callback belong to the main layer. */
    app->canvas = canvas_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdSystem), GuiDisplayIdBack),
                               BACK_DISPLAY_TEST_WIDTH, BACK_DISPLAY_TEST_HEIGHT);
    gui_layer_add_input_callback(main_layer, back_display_test_input_callback, app);
    gui_unlock(app->gui);
    return app;
}

static void back_display_test_free(BackDisplayTestApp* app) {
    /* Goes first so that no redraw can reach the canvas or label once they are freed. */
    kelo_event_loop_timer_free(app->timer);
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->event_queue);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), back_display_test_input_callback);
    canvas_free(app->canvas);
    /* The label is a child of the window, so it is freed before its parent. */
    label_free(app->pattern_label);
    widget_free(app->app_window);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_message_queue_free(app->event_queue);
    /* Freed after its timer and its queue subscription are gone. */
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t back_display_test_app(void* arg) {
    (void)arg;
    BackDisplayTestApp* app = back_display_test_alloc();
    /* Draws one frame directly, so the pattern and label are there before the first timer tick. */
    back_display_test_redraw(app);
    kelo_event_loop_timer_start(app->timer, kelo_ms_to_ticks(BACK_DISPLAY_TEST_REDRAW_MS));
    kelo_event_loop_run(app->event_loop);
    back_display_test_free(app);
    return 0;
}
