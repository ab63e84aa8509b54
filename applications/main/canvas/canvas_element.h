/*
 * Canvas elements: what an outside client asks the canvas application to draw. The caller builds and
 * owns the records; every text of an element is a heap string that the element owns (copying an
 * element copies them, clearing it frees them).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "anim_file.h"
#include "canvas.h"
#include "color.h"
#include "gui.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CanvasElementTypeImage = 0,
    CanvasElementTypeAnimPlayer = 1,
    CanvasElementTypeText = 2,
    CanvasElementTypeCountdown = 3,
    CanvasElementTypeMax = 4,
} CanvasElementType;

typedef struct {
    char* file_path;
} CanvasElementImage;

typedef struct {
    char* file_path;
    char* section;
    AnimFilePlayFlag flags;
} CanvasElementAnimPlayer;

typedef struct {
    char* text_str;
    char* font_path; /* one of the four CANVAS_FONT_* paths */
    Color color;
    uint32_t width;           /* 0: as wide as the text */
    uint32_t scroll_rate_cpm; /* 0: no scrolling */
} CanvasElementText;

typedef struct {
    int64_t timestamp; /* RTC seconds */
    Color color;
    CountdownDirection direction;
    CountdownShowHour hours;
} CanvasElementCountdown;

typedef struct {
    char* id;
    uint32_t timeout;      /* seconds; 0: none */
    int64_t display_until; /* RTC seconds; 0 or less: none. Not together with a timeout. */
    int16_t x;             /* where the alignment point lies on the display */
    int16_t y;
    GuiDisplayId display;
    Align align;
    CanvasElementType type;
    union {
        CanvasElementImage image;
        CanvasElementAnimPlayer anim_player;
        CanvasElementText text;
        CanvasElementCountdown countdown;
    };
} CanvasElement;

#define CANVAS_FONT_REGULAR_5 "/ext/shared/fonts/nolt_regular_5.font"
#define CANVAS_FONT_REGULAR_7 "/ext/shared/fonts/nolt_regular_7.font"
#define CANVAS_FONT_CONDENSED_7 "/ext/shared/fonts/nolt_condensed_7.font"
#define CANVAS_FONT_BOLD_10 "/ext/shared/fonts/nolt_bold_10.font"

/* dst gets src with copies of all its texts; whatever dst held is overwritten, not freed. */
void canvas_element_copy(CanvasElement* dst, const CanvasElement* src);
/* Frees the element's texts and zero-fills it. */
void canvas_element_clear(CanvasElement* element);

/* An ordered, growable array of elements. */
typedef struct {
    CanvasElement* items;
    size_t count;
    size_t capacity;
} CanvasElementsArray;

void canvas_elements_array_init(CanvasElementsArray* array);
/* Appends a zero-filled element and returns it; pointers to earlier elements may move. */
CanvasElement* canvas_elements_array_push_new(CanvasElementsArray* array);
size_t canvas_elements_array_size(const CanvasElementsArray* array);
/* An index past the end crashes. */
CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index);
/* dst (initialised) is emptied, then receives copies of src's elements. */
void canvas_elements_array_copy(CanvasElementsArray* dst, const CanvasElementsArray* src);
/* Clears every element and releases the storage; the array stays usable. */
void canvas_elements_array_clear(CanvasElementsArray* array);

#ifdef __cplusplus
}
#endif
