/*
 * Rules of the widget set that need no graphics object: value steps and texts of the item list, the
 * countdown text, the label's scroll duration, the canvas line, the navigation trail, the list index
 * moves and the snap image's pixel effects. The widgets call these; tests check them alone.
 */
#pragma once

#include <kelo_string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- label ---- */

/* (text width + 3 space widths) x 60000 / rate: the milliseconds of one scroll at rate_ppm pixels a
 * minute. A rate of 0 is a broken contract. */
uint32_t label_scroll_duration(int32_t text_width, int32_t space_width, uint32_t rate_ppm);

/* ---- countdown ---- */

/* "HH:MM:SS" and its NUL. */
#define COUNTDOWN_TEXT_SIZE 9U
/* Longest time the countdown shows: 99:59:59. */
#define COUNTDOWN_SECONDS_MAX (99 * 3600 + 59 * 60 + 59)

/* The text for seconds (negative counts as 0, more than COUNTDOWN_SECONDS_MAX shows that): the total
 * hours, minutes and seconds as "%02u:%02u:%02u", or "%02u:%02u" without hours when they are 0 and
 * always_hours is false. */
void countdown_format_text(char* buf, int64_t seconds, bool always_hours);

/* ---- variable item list ---- */

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

#define VAR_ITEM_FLAG_MIN_INFINITE (1U << 0)
#define VAR_ITEM_FLAG_MAX_INFINITE (1U << 1)

/* Crashes with "Range error: min > max" or "Step error: range must be evenly divisible". */
void var_item_check_range(int32_t min, int32_t max, int32_t step);
/* The next multiple of step above value (one step on the grid), kept within min .. max; value itself
 * at max or above. */
int32_t var_item_value_step_up(int32_t value, int32_t min, int32_t max, int32_t step);
/* The previous multiple of step below value (one step on the grid), kept within min .. max; value
 * itself at min or below. */
int32_t var_item_value_step_down(int32_t value, int32_t min, int32_t max, int32_t step);

typedef struct {
    VarItemType type;
    int32_t value;
    int32_t min;
    int32_t max;
    uint32_t flags;
    const char* suffix;        /* or NULL */
    const char* const* choice; /* selector texts */
    uint32_t choice_count;
} VarItemTextInput;

/* The editor's text: "∞" at a flagged end, else the number, duration, choice or switch text. A
 * selector index not below the choice count is a broken contract. */
void var_item_format_text(KeloString* out, const VarItemTextInput* input);

/* ---- canvas ---- */

typedef void (*CanvasPlotCallback)(void* context, int32_t x, int32_t y);
/* Bresenham: every point from (x1, y1) to (x2, y2), both ends included. */
void canvas_line_walk(int32_t x1, int32_t y1, int32_t x2, int32_t y2, CanvasPlotCallback plot, void* context);

/* ---- navigation bar ---- */

/* "> A > B > #FFFFFF C #": the trail of the names, the last drawn white by inline recolouring. */
void nav_bar_format_trail(KeloString* out, const char* const* names, size_t count);

/* ---- lists ---- */

/* The index after a move up (+1) or down (-1) in a list of count entries, without wrapping. */
uint32_t list_index_move(uint32_t index, uint32_t count, bool up);

/* ---- snap image effects, on RGB888 pixels (blue, green, red) ---- */

/* strength / 127 runs of a 3 x 3 box blur (outside pixels count as black). */
void snap_image_effect_blur(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, uint8_t strength);
/* Every pixel darkened by strength (0 unchanged, 255 black). */
void snap_image_effect_dim(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, uint8_t strength);

#ifdef __cplusplus
}
#endif
