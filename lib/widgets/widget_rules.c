/*
 * Turns plain numbers, strings and pixel buffers into what the widgets show, keeping no state
 * between calls. Results leave as return values, in a buffer or string the caller owns, or point
 * by point through a plot callback. The two step functions share one grid of multiples, so
 * stepping up and then down visits the same values. Broken contracts stop in kelo_check or
 * kelo_crash, while odd but harmless input such as negative seconds or widths is clamped.
 */
#include "widget_rules.h"

#include <kelo_check.h>

#include <gfx/lv_types.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

uint32_t label_scroll_duration(int32_t text_width, int32_t space_width, uint32_t rate_ppm) {
    kelo_check(rate_ppm != 0);
    /* Negative widths count as 0 and the product is formed in 64 bits. Text 100 and space 4 give
       112 pixels; at a rate of 1200 that is 112 * 60000 / 1200 = 5600 ms. */
    uint64_t width = (uint64_t)(text_width > 0 ? text_width : 0) + 3U * (uint64_t)(space_width > 0 ? space_width : 0);
    return (uint32_t)(width * 60000U / rate_ppm);
}

void countdown_format_text(char* buf, int64_t seconds, bool always_hours) {
    kelo_check(buf);
    if(seconds < 0) seconds = 0;
    /* Outside clients set countdowns of any length: the text stops at 99 hours instead of wrapping. */
    if(seconds > COUNTDOWN_SECONDS_MAX) seconds = COUNTDOWN_SECONDS_MAX;
    /* The clamp above keeps hours to two digits, so the text fits COUNTDOWN_TEXT_SIZE, which buf
       must hold. 3725 gives 01:02:05; 125 gives 02:05, or 00:02:05 with always_hours. */
    unsigned hours = (unsigned)(seconds / 3600);
    unsigned minutes = (unsigned)(seconds / 60 % 60);
    unsigned secs = (unsigned)(seconds % 60);
    if(hours != 0 || always_hours) {
        snprintf(buf, COUNTDOWN_TEXT_SIZE, "%02u:%02u:%02u", hours, minutes, secs);
    } else {
        snprintf(buf, COUNTDOWN_TEXT_SIZE, "%02u:%02u", minutes, secs);
    }
}

void var_item_check_range(int32_t min, int32_t max, int32_t step) {
    if(max < min) kelo_crash("Range error: min > max");
    /* 64 bits, because max - min can exceed int32_t when the two ends have opposite signs. */
    int64_t range = (int64_t)max - min;
    /* A step of 0 passes only when min equals max, and testing it first avoids dividing by zero. A
       negative step may divide evenly, so it is rejected separately below. */
    bool divisible = step == 0 ? range == 0 : range % step == 0;
    if(step < 0 || !divisible) kelo_crash("Step error: range must be evenly divisible");
}

/* Remainder towards minus infinity, so the grid of multiples is the same on both sides of 0. */
static int64_t floor_mod(int64_t value, int64_t step) {
    /* The C remainder takes the sign of the dividend: -7 % 5 is -2, which becomes 3. step must be
       above 0; both callers return early otherwise. */
    int64_t r = value % step;
    return r < 0 ? r + step : r;
}

int32_t var_item_value_step_up(int32_t value, int32_t min, int32_t max, int32_t step) {
    if(value >= max || step <= 0) return value;
    /* The grid is multiples of step, not min plus steps. With 3 .. 13 in steps of 5 the values go
       3, 5, 10, 13, the last one by the clamp to max. */
    int64_t next = (int64_t)value + step - floor_mod(value, step);
    if(next > max) next = max;
    if(next < min) next = min;
    return (int32_t)next;
}

int32_t var_item_value_step_down(int32_t value, int32_t min, int32_t max, int32_t step) {
    if(value <= min || step <= 0) return value;
    int64_t r = floor_mod(value, step);
    /* Off the grid only the remainder is taken off, on it a whole step: 13 goes to 10, then 10
       goes to 5. */
    int64_t next = (int64_t)value - (r != 0 ? r : step);
    if(next < min) next = min;
    if(next > max) next = max;
    return (int32_t)next;
}

void var_item_format_text(KeloString* out, const VarItemTextInput* in) {
    kelo_check(out && in);
    /* Tested before the type, so a flagged end replaces the text of a duration, choice or switch
       as well. */
    if((in->value == in->min && (in->flags & VAR_ITEM_FLAG_MIN_INFINITE)) ||
       (in->value == in->max && (in->flags & VAR_ITEM_FLAG_MAX_INFINITE))) {
        kelo_string_set_str(out, "\xE2\x88\x9E"); /* ∞ */
        return;
    }
    long value = in->value;
    switch(in->type) {
    case VarItemTypeSpinbox:
        if(in->suffix) {
            kelo_string_printf(out, "%ld %s", value, in->suffix);
        } else {
            kelo_string_printf(out, "%ld", value);
        }
        break;
    case VarItemTypeTimebox: {
        /* 5 gives "5 m", 60 gives "1 h" and 65 gives "1:05". */
        long hours = value / 60;
        long minutes = value - 60 * hours;
        if(hours == 0) {
            kelo_string_printf(out, "%ld m", minutes);
        } else if(minutes == 0) {
            kelo_string_printf(out, "%ld h", hours);
        } else {
            kelo_string_printf(out, "%ld:%02ld", hours, minutes);
        }
        break;
    }
    case VarItemTypeSelector:
        /* The index is checked for being negative before the cast to unsigned, and both checks
           come before the array is read. */
        kelo_check(in->choice && in->value >= 0 && (uint32_t)in->value < in->choice_count);
        if(in->suffix) {
            kelo_string_printf(out, "%s %s", in->choice[in->value], in->suffix);
        } else {
            kelo_string_set_str(out, in->choice[in->value]);
        }
        break;
    case VarItemTypeSwitch:
        kelo_string_set_str(out, in->value != 0 ? "On" : "Off");
        break;
    default:
        kelo_crash("VarItem: unknown type");
    }
}

void canvas_line_walk(int32_t x1, int32_t y1, int32_t x2, int32_t y2, CanvasPlotCallback plot, void* context) {
    kelo_check(plot);
    /* Distances are 64 bits wide, since two int32_t ends can lie further apart than int32_t holds. */
    int64_t dx = x2 > x1 ? (int64_t)x2 - x1 : (int64_t)x1 - x2;
    int64_t dy = y2 > y1 ? (int64_t)y2 - y1 : (int64_t)y1 - y2;
    int32_t sx = x2 > x1 ? 1 : -1;
    int32_t sy = y2 > y1 ? 1 : -1;
    int64_t err = dx - dy;
    int32_t x = x1;
    int32_t y = y1;
    for(;;) {
        plot(context, x, y);
        if(x == x2 && y == y2) break;
        /* Both tests use this one snapshot, so a single pass can step x and y together for a
           diagonal move. From (0, 0) to (3, 1) the points are (0, 0), (1, 0), (2, 1), (3, 1). */
        int64_t e = 2 * err;
        if(e > -dy) {
            err -= dy;
            x += sx;
        }
        if(e < dx) {
            err += dx;
            y += sy;
        }
    }
}

void nav_bar_format_trail(KeloString* out, const char* const* names, size_t count) {
    kelo_check(out && (names || count == 0));
    kelo_string_set_str(out, ">");
    /* Written as i + 1 < count because count - 1 would wrap for an empty trail, which leaves just
       ">". */
    for(size_t i = 0; i + 1 < count; i++) {
        kelo_string_cat_printf(out, " %s >", names[i]);
    }
    if(count > 0) kelo_string_cat_printf(out, " #FFFFFF %s #", names[count - 1]);
}

uint32_t list_index_move(uint32_t index, uint32_t count, bool up) {
    /* The last index stays where it is, and so does index 0 of an empty list. */
    if(up) return index + 1 < count ? index + 1 : index;
    return index > 0 ? index - 1 : index;
}

void snap_image_effect_blur(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, uint8_t strength) {
    kelo_check(pixels && stride >= width * 3U);
    /* Below 127 nothing changes, 127 to 253 give one run, 254 and 255 give two. */
    uint32_t runs = strength / 127U;
    if(runs == 0 || width == 0 || height == 0) return;
    size_t size = (size_t)stride * height;
    uint8_t* copy = malloc(size);
    for(uint32_t run = 0; run < runs; run++) {
        /* Each run reads from a snapshot of the previous result; reading pixels directly would mix
           in neighbours already blurred in this run. */
        memcpy(copy, pixels, size);
        for(uint32_t y = 0; y < height; y++) {
            for(uint32_t x = 0; x < width; x++) {
                uint32_t sum[3] = {0, 0, 0};
                for(int32_t ny = (int32_t)y - 1; ny <= (int32_t)y + 1; ny++) {
                    if(ny < 0 || ny >= (int32_t)height) continue;
                    for(int32_t nx = (int32_t)x - 1; nx <= (int32_t)x + 1; nx++) {
                        if(nx < 0 || nx >= (int32_t)width) continue;
                        const uint8_t* p = copy + (size_t)ny * stride + (size_t)nx * 3U;
                        sum[0] += p[0];
                        sum[1] += p[1];
                        sum[2] += p[2];
                    }
                }
                uint8_t* q = pixels + (size_t)y * stride + (size_t)x * 3U;
                /* The divisor stays 9 even where neighbours are skipped, which darkens the border:
                   a corner of a white image gets 4 * 255 / 9 = 113. */
                q[0] = (uint8_t)(sum[0] / 9U);
                q[1] = (uint8_t)(sum[1] / 9U);
                q[2] = (uint8_t)(sum[2] / 9U);
            }
        }
    }
    free(copy);
}

void snap_image_effect_dim(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, uint8_t strength) {
    kelo_check(pixels && stride >= width * 3U);
    if(strength == 0) return;
    for(uint32_t y = 0; y < height; y++) {
        uint8_t* row = pixels + (size_t)y * stride;
        for(uint32_t x = 0; x < width; x++) {
            uint8_t* p = row + (size_t)x * 3U;
            /* Fields are filled by name to match the blue, green, red byte order. Bytes between
               width * 3 and stride are left alone. */
            lv_color_t c = {.blue = p[0], .green = p[1], .red = p[2]};
            c = lv_color_darken(c, strength);
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        }
    }
}
