/*
 * Copies, clears and collects elements that own their heap strings: a copy duplicates the strings
 * of the element's type, and a clear frees the same ones. The array builds on both, appending a
 * zero-filled slot and copying into it. The type decides which union member's pointers count, so a
 * string added to one of them has to be handled in both switches.
 */
#include "canvas_element.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"

static char* canvas_strdup(const char* text) {
    return text ? strdup(text) : NULL;
}

void canvas_element_copy(CanvasElement* dst, const CanvasElement* src) {
    kelo_check(dst && src);
    kelo_check(src->type < CanvasElementTypeMax);
    *dst = *src;
    /* The assignment above copied the pointers too. Each is replaced by a duplicate, or both
       elements would free the same string; a NULL text stays NULL. */
    dst->id = canvas_strdup(src->id);
    switch(src->type) {
    case CanvasElementTypeImage:
        dst->image.file_path = canvas_strdup(src->image.file_path);
        break;
    case CanvasElementTypeAnimPlayer:
        dst->anim_player.file_path = canvas_strdup(src->anim_player.file_path);
        dst->anim_player.section = canvas_strdup(src->anim_player.section);
        break;
    case CanvasElementTypeText:
        dst->text.text_str = canvas_strdup(src->text.text_str);
        dst->text.font_path = canvas_strdup(src->text.font_path);
        break;
    case CanvasElementTypeCountdown:
    case CanvasElementTypeMax:
        break;
    }
}

void canvas_element_clear(CanvasElement* element) {
    kelo_check(element);
    kelo_check(element->type < CanvasElementTypeMax);
    free(element->id);
    /* A zero-filled element can be cleared as well: its type 0 is the image, and free accepts its
       NULL pointers. */
    switch(element->type) {
    case CanvasElementTypeImage:
        free(element->image.file_path);
        break;
    case CanvasElementTypeAnimPlayer:
        free(element->anim_player.file_path);
        free(element->anim_player.section);
        break;
    case CanvasElementTypeText:
        free(element->text.text_str);
        free(element->text.font_path);
        break;
    case CanvasElementTypeCountdown:
    case CanvasElementTypeMax:
        break;
    }
    memset(element, 0, sizeof(*element));
}

void canvas_elements_array_init(CanvasElementsArray* array) {
    kelo_check(array);
    memset(array, 0, sizeof(*array));
}

CanvasElement* canvas_elements_array_push_new(CanvasElementsArray* array) {
    kelo_check(array);
    if(array->count == array->capacity) {
        /* The capacity goes 4, 8, 16 and so on, so the fifth push reallocates. */
        size_t capacity = array->capacity ? array->capacity * 2U : 4U;
        array->items = realloc(array->items, capacity * sizeof(CanvasElement));
        kelo_check(array->items);
        array->capacity = capacity;
    }
    CanvasElement* element = &array->items[array->count++];
    memset(element, 0, sizeof(*element));
    return element;
}

size_t canvas_elements_array_size(const CanvasElementsArray* array) {
    kelo_check(array);
    return array->count;
}

CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index) {
    kelo_check(array && index < array->count);
    return &array->items[index];
}

void canvas_elements_array_copy(CanvasElementsArray* dst, const CanvasElementsArray* src) {
    /* The same array on both sides would be emptied before it was read. */
    kelo_check(dst && src && dst != src);
    canvas_elements_array_clear(dst);
    for(size_t i = 0; i < src->count; i++) {
        canvas_element_copy(canvas_elements_array_push_new(dst), &src->items[i]);
    }
}

void canvas_elements_array_clear(CanvasElementsArray* array) {
    kelo_check(array);
    for(size_t i = 0; i < array->count; i++) canvas_element_clear(&array->items[i]);
    free(array->items);
    /* With count and capacity back at 0, the next push allocates from scratch. */
    memset(array, 0, sizeof(*array));
}
