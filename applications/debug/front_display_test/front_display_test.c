/*
 * Draws a chosen pattern in a chosen colour on the front display about sixty times a second, and
 * names both on the back display. Key presses become one-byte events that the GUI thread posts to
 * a queue. The event loop drains it and moves the pattern and colour indices, cuts the display
 * power or stops itself. A periodic timer on the same loop redraws from the indices, so nothing is
 * drawn at the moment of a press. Animated patterns advance by a frame counter that they raise
 * themselves, so their speed follows the redraw rate.
 */
#include "front_display_test.h"

#include <stdbool.h>
#include <stdlib.h>

#include "canvas.h"
#include "color.h"
#include "flex_box.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_display_power.h"
#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "label.h"

#define FRONT_DISPLAY_TEST_WIDTH 72
#define FRONT_DISPLAY_TEST_HEIGHT 16
#define FRONT_DISPLAY_TEST_QUEUE_SIZE 16U
#define FRONT_DISPLAY_TEST_REDRAW_MS 16U

typedef enum {
    FrontDisplayTestAppEventPrevColor = 0,
    FrontDisplayTestAppEventNextColor = 1,
    FrontDisplayTestAppEventNextPattern = 2,
    FrontDisplayTestAppEventDisplayPower = 3,
    FrontDisplayTestAppEventExit = 4,
} FrontDisplayTestAppEvent;

typedef struct FrontDisplayTestApp FrontDisplayTestApp;

/* Draws one frame between canvas begin and end, on a cleared canvas and with the GUI lock held.
   The colour arrives already converted to RGB. */
typedef void (*FrontDisplayTestPatternSet)(FrontDisplayTestApp* app, Color color);

typedef struct {
    const char* name;
    uint32_t color;
} FrontDisplayTestColor;

typedef struct {
    FrontDisplayTestPatternSet set;
    const char* name;
} FrontDisplayTestPattern;

struct FrontDisplayTestApp {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    KeloEventLoopTimer* timer;
    Gui* gui;
    FlexLayout* flex;
    Label* static_label;
    Label* pattern_label;
    Label* color_label;
    Canvas* canvas;
    uint32_t pattern;
    uint32_t color;
    /* Starts at 0 and is not reset when the pattern changes, so an animation begins wherever the
       count stands. */
    uint32_t frame; /* shared by the animated patterns */
};

/* Channels are either 0 or 255, which both gradient patterns build on. */
static const FrontDisplayTestColor front_display_test_color[] = {
    {"Red", 0xFF0000},  {"Green", 0x00FF00},  {"Blue", 0x0000FF},  {"Yellow", 0xFFFF00},
    {"Cyan", 0x00FFFF}, {"Purple", 0xFF00FF}, {"White", 0xFFFFFF},
};
/* Taken from the table, so a new row joins the cycle without another edit. */
#define FRONT_DISPLAY_TEST_COLOR_COUNT (sizeof(front_display_test_color) / sizeof(front_display_test_color[0]))

/* ---- patterns ---- */

static void fdt_line(FrontDisplayTestApp* app, Color color, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    canvas_set_line_color(app->canvas, color);
    canvas_draw_line(app->canvas, x1, y1, x2, y2);
}

static void fdt_bar(FrontDisplayTestApp* app, Color color, int32_t x, int32_t width) {
    /* The animated bars come here with width 0 whenever their cycle restarts; nothing is drawn
       then. */
    if(width <= 0) return;
    canvas_set_line_color(app->canvas, color);
    canvas_set_fill_color(app->canvas, color);
    canvas_draw_rect(app->canvas, x, 0, width, FRONT_DISPLAY_TEST_HEIGHT, true);
}

static void fdt_chess(FrontDisplayTestApp* app, Color color) {
    for(int32_t y = 0; y < FRONT_DISPLAY_TEST_HEIGHT; y++) {
        for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x++) {
            /* Cells are 4 by 4 pixels. The lowest bit of the XOR tells whether column and row
               differ in parity: x 4, y 0 gives 1 ^ 0 = 1 and stays dark, while x 4, y 4 gives 1 ^
               1 = 0 and is lit. */
            if((((x / 4) ^ (y / 4)) & 1) == 0) canvas_draw_pixel(app->canvas, x, y, color);
        }
    }
}

static void fdt_horizontal_lines(FrontDisplayTestApp* app, Color color) {
    /* Lights the even rows 0 to 14, 8 of 16. */
    for(int32_t y = 0; y < FRONT_DISPLAY_TEST_HEIGHT; y += 2) {
        fdt_line(app, color, 0, y, FRONT_DISPLAY_TEST_WIDTH - 1, y);
    }
}

static void fdt_vertical_lines(FrontDisplayTestApp* app, Color color) {
    /* Lights the even columns 0 to 70, 36 of 72. */
    for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x += 2) {
        fdt_line(app, color, x, 0, x, FRONT_DISPLAY_TEST_HEIGHT - 1);
    }
}

static void fdt_full_fill(FrontDisplayTestApp* app, Color color) {
    canvas_set_fill_color(app->canvas, color);
    canvas_fill(app->canvas);
}

static void fdt_rectangulars(FrontDisplayTestApp* app, Color color) {
    /* 72 / 6 = 12, so three bars start at x 0, 24 and 48 with gaps of the same width. */
    const int32_t width = FRONT_DISPLAY_TEST_WIDTH / 6;
    for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x += 2 * width) fdt_bar(app, color, x, width);
}

static void fdt_cross(FrontDisplayTestApp* app, Color color) {
    /* Line ends are pixel positions, hence the - 1: the diagonals run from corner to corner. */
    fdt_line(app, color, 0, 0, FRONT_DISPLAY_TEST_WIDTH - 1, FRONT_DISPLAY_TEST_HEIGHT - 1);
    fdt_line(app, color, 0, FRONT_DISPLAY_TEST_HEIGHT - 1, FRONT_DISPLAY_TEST_WIDTH - 1, 0);
}

static void fdt_frame(FrontDisplayTestApp* app, Color color) {
    /* The outline lies on the outermost rows and columns, so a picture shifted by one pixel would
       lose a side. */
    const int32_t right = FRONT_DISPLAY_TEST_WIDTH - 1;
    const int32_t bottom = FRONT_DISPLAY_TEST_HEIGHT - 1;
    fdt_line(app, color, 0, 0, right, 0);
    fdt_line(app, color, 0, bottom, right, bottom);
    fdt_line(app, color, 0, 0, 0, bottom);
    fdt_line(app, color, right, 0, right, bottom);
}

/* The channels keep only their low 8 bits, so the first column of full red is 1, not 255. */
static void fdt_gradient(FrontDisplayTestApp* app, Color color) {
    for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x++) {
        /* f falls from 255 at x 0 to 4 at x 71. A channel of 255 times f, cut to 8 bits, equals
           256 - f, so the picture brightens from left to right: 1 at x 0, 128 at x 36 and 252 at x
           71. Channels that are 0 stay 0. */
        uint32_t f = 255U - (uint32_t)x * 255U / FRONT_DISPLAY_TEST_WIDTH;
        Color c = {.b = (uint8_t)(color.b * f), .g = (uint8_t)(color.g * f), .r = (uint8_t)(color.r * f), .a = 0xFF};
        fdt_line(app, c, x, 0, x, FRONT_DISPLAY_TEST_HEIGHT - 1);
    }
}

static void fdt_gradient_low(FrontDisplayTestApp* app, Color color) {
    for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x++) {
        /* The column number is the brightness itself, so it climbs by 1 per pixel and ends at 71
           of 255. */
        uint8_t v = (uint8_t)x;
        /* Channels absent from the chosen colour stay off, which keeps the hue: yellow raises red
           and green together. */
        Color c = {.b = color.b ? v : 0, .g = color.g ? v : 0, .r = color.r ? v : 0, .a = 0xFF};
        fdt_line(app, c, x, 0, x, FRONT_DISPLAY_TEST_HEIGHT - 1);
    }
}

static void fdt_animated_bars(FrontDisplayTestApp* app, Color color, uint32_t width) {
    const int32_t third = FRONT_DISPLAY_TEST_WIDTH / 3;
    /* Three bars grow together, one in each 24-pixel third. The remainder keeps the width in 0 to
       23: a width of 25 gives 1, so the bars collapse and grow again. */
    for(int32_t i = 0; i < 3; i++) fdt_bar(app, color, i * third, (int32_t)(width % (uint32_t)third));
    app->frame++;
}

static void fdt_animated_fill(FrontDisplayTestApp* app, Color color) {
    /* Grows by one pixel a frame and repeats after 24 frames, roughly 0.4 seconds. */
    fdt_animated_bars(app, color, app->frame);
}

static void fdt_animated_half_fill(FrontDisplayTestApp* app, Color color) {
    /* Doubling the count skips the odd widths: 0, 2, ... 22, then 0 again after 12 frames, twice
       as fast as the plain fill. */
    fdt_animated_bars(app, color, 2U * app->frame);
}

/* Decides from one random number whether a pixel is lit; the share of numbers it accepts sets the
   density. */
typedef bool (*FrontDisplayTestNoise)(uint32_t random);

static void fdt_noise(FrontDisplayTestApp* app, Color color, FrontDisplayTestNoise lit) {
    for(int32_t y = 0; y < FRONT_DISPLAY_TEST_HEIGHT; y++) {
        for(int32_t x = 0; x < FRONT_DISPLAY_TEST_WIDTH; x++) {
            /* A fresh number for each of the 1152 pixels makes a new picture at every redraw, with
               nothing kept between frames. */
            if(lit(kelo_hal_random_get())) canvas_draw_pixel(app->canvas, x, y, color);
        }
    }
    /* Keeps the shared counter moving, so the bars resume at a later width after noise was shown. */
    app->frame++;
}

static bool fdt_noise_10(uint32_t random) {
    return random % 10U == 0;
}

static bool fdt_noise_25(uint32_t random) {
    /* Both low bits are zero in one of four numbers. */
    return (random & 3U) == 0;
}

static bool fdt_noise_50(uint32_t random) {
    return (random & 1U) == 0;
}

static void fdt_noise_10_fill(FrontDisplayTestApp* app, Color color) {
    fdt_noise(app, color, fdt_noise_10);
}

static void fdt_noise_25_fill(FrontDisplayTestApp* app, Color color) {
    fdt_noise(app, color, fdt_noise_25);
}

static void fdt_noise_50_fill(FrontDisplayTestApp* app, Color color) {
    fdt_noise(app, color, fdt_noise_50);
}

/* Row order is the order in which Ok and Start step through the patterns; the index starts at 0,
   the chess board. */
static const FrontDisplayTestPattern front_display_test_pattern[] = {
    {fdt_chess, "Chess"},
    {fdt_horizontal_lines, "Horizontal Lines"},
    {fdt_vertical_lines, "Vertical Lines"},
    {fdt_full_fill, "Full Fill"},
    {fdt_rectangulars, "Rectangulars"},
    {fdt_cross, "Cross"},
    {fdt_frame, "Frame"},
    {fdt_gradient, "Gradient"},
    {fdt_gradient_low, "Gradient Low Brightness"},
    {fdt_animated_fill, "Animated Rectangulars Fill"},
    {fdt_animated_half_fill, "Animated Rectangulars Half Fill"},
    {fdt_noise_10_fill, "Animated Fill 10% Noise"},
    {fdt_noise_25_fill, "Animated Fill 25% Noise"},
    {fdt_noise_50_fill, "Animated Fill 50% Noise"},
};
#define FRONT_DISPLAY_TEST_PATTERN_COUNT (sizeof(front_display_test_pattern) / sizeof(front_display_test_pattern[0]))

/* ---- the loop ---- */

static void front_display_test_redraw(FrontDisplayTestApp* app) {
    /* Covers canvas and labels together, as both belong to the GUI. */
    gui_lock(app->gui);
    const Color color = color_hex_to_rgb(front_display_test_color[app->color].color);
    canvas_draw_begin(app->canvas);
    /* Patterns draw just their lit pixels, so the last frame has to be wiped or noise and
       shrinking bars would leave traces. */
    canvas_clear(app->canvas);
    canvas_set_line_width(app->canvas, 1);
    front_display_test_pattern[app->pattern].set(app, color);
    canvas_draw_end(app->canvas);
    label_set_text_fmt(app->pattern_label, "Pattern: %s", front_display_test_pattern[app->pattern].name);
    label_set_text_fmt(app->color_label, "Color: %s", front_display_test_color[app->color].name);
    gui_unlock(app->gui);
}

static void front_display_test_timer_callback(void* context) {
    /* Shares the event loop with the queue callback, so the pattern and colour indices are not
       changed during a redraw. */
    front_display_test_redraw(context);
}

/* GUI thread, lock held: never waits for room. */
static bool front_display_test_input_callback(const InputEvent* event, void* context) {
    FrontDisplayTestApp* app = context;
    uint8_t app_event;
    /* Start has two meanings, told apart by the press type: short steps the pattern, long cuts the
       display power. */
    if(event->type == InputTypeShort) {
        switch(event->key) {
        case InputKeyUp:
            app_event = FrontDisplayTestAppEventPrevColor;
            break;
        case InputKeyDown:
            app_event = FrontDisplayTestAppEventNextColor;
            break;
        case InputKeyOk:
        case InputKeyStart:
            app_event = FrontDisplayTestAppEventNextPattern;
            break;
        case InputKeyBack:
            app_event = FrontDisplayTestAppEventExit;
            break;
        default:
            return false;
        }
    } else if(event->type == InputTypeLong && event->key == InputKeyStart) {
        app_event = FrontDisplayTestAppEventDisplayPower;
    } else {
        return false;
    }
    /* Without a wait, a press that meets a full queue is dropped. */
    kelo_message_queue_put(app->event_queue, &app_event, 0);
    return true;
}

static void front_display_test_queue_callback(KeloEventLoopObject* object, void* context) {
    FrontDisplayTestApp* app = context;
    uint8_t event;
    /* Presses that piled up are applied in order before the next redraw. */
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        switch(event) {
        case FrontDisplayTestAppEventPrevColor:
            /* The index is unsigned, so 0 is wrapped by hand: Up from red (0) goes to white (6). */
            app->color = app->color == 0 ? FRONT_DISPLAY_TEST_COLOR_COUNT - 1 : app->color - 1;
            break;
        case FrontDisplayTestAppEventNextColor:
            app->color = (app->color + 1) % FRONT_DISPLAY_TEST_COLOR_COUNT;
            break;
        case FrontDisplayTestAppEventNextPattern:
            app->pattern = (app->pattern + 1) % FRONT_DISPLAY_TEST_PATTERN_COUNT;
            break;
        case FrontDisplayTestAppEventDisplayPower:
            /* The front display service sees the line fall and stops. */
            kelo_hal_display_power_disable();
            /* The loop is not stopped here, so the application runs on until Back. */
            break;
        case FrontDisplayTestAppEventExit:
            kelo_event_loop_stop(app->event_loop);
            break;
        default:
            /* The input callback posts the five values above and no others, so this marks a
               mismatch between the two switches. */
            kelo_crash("Unknown event");
        }
    }
}

/* Makes a line of text in the back display's column. The layout must exist already, as it is the
   label's parent. */
static Label* front_display_test_label(FrontDisplayTestApp* app, const char* text) {
    Label* label = label_alloc(flex_layout_get_base(app->flex));
    label_set_text(label, text);
    widget_set_height_content(label_get_base(label));
    return label;
}

static FrontDisplayTestApp* front_display_test_alloc(void) {
    FrontDisplayTestApp* app = calloc(1, sizeof(FrontDisplayTestApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(FRONT_DISPLAY_TEST_QUEUE_SIZE, sizeof(uint8_t));
    /* Not started yet, because its callback needs the canvas and labels made further down. */
    app->timer = kelo_event_loop_timer_alloc(app->event_loop, front_display_test_timer_callback,
                                             KeloEventLoopTimerTypePeriodic, app);
    app->gui = kelo_record_open(RECORD_GUI);
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            front_display_test_queue_callback, app);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    /* The texts go to the back display, which leaves the front one entirely to the pattern. */
    app->flex = flex_layout_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->static_label = front_display_test_label(app, "Start/Ok - change pattern\nEncoder - change color");
    /* The pattern and colour texts are filled in by the first redraw. */
    app->pattern_label = front_display_test_label(app, "");
    app->color_label = front_display_test_label(app, "");
    app->canvas = canvas_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront), FRONT_DISPLAY_TEST_WIDTH,
                               FRONT_DISPLAY_TEST_HEIGHT);
    gui_layer_add_input_callback(main_layer, front_display_test_input_callback, app);
    gui_unlock(app->gui);
    return app;
}

static void front_display_test_free(FrontDisplayTestApp* app) {
    /* Stops redraws before the canvas and labels they use are freed. */
    kelo_event_loop_timer_free(app->timer);
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->event_queue);
    gui_lock(app->gui);
    /* The lock keeps the callback from running while it is removed; after that nothing posts to
       the queue, which can then be freed. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), front_display_test_input_callback);
    canvas_free(app->canvas);
    label_free(app->static_label);
    label_free(app->pattern_label);
    label_free(app->color_label);
    /* Freed after the three labels, which are its children. */
    flex_layout_free(app->flex);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_message_queue_free(app->event_queue);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t front_display_test_app(void* arg) {
    (void)arg;
    FrontDisplayTestApp* app = front_display_test_alloc();
    /* Shows the first pattern and fills the labels without waiting for a timer tick. */
    front_display_test_redraw(app);
    kelo_event_loop_timer_start(app->timer, kelo_ms_to_ticks(FRONT_DISPLAY_TEST_REDRAW_MS));
    /* Blocks until Back stops the loop, so teardown starts with no callback of this loop running. */
    kelo_event_loop_run(app->event_loop);
    front_display_test_free(app);
    return 0;
}
