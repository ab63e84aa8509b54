/*
 * Finds a text by linear scan and maps it to the entry at the same index of a parallel array.
 */
#include "value_index.h"

#include <string.h>

#include "kelo_check.h"

size_t value_index_string(const char* value, const char* const* values, size_t count) {
    kelo_check(value);
    kelo_check(values);
    for(size_t i = 0; i < count; i++) {
        if(values[i] && strcmp(values[i], value) == 0) return i;
    }
    return 0;
}

const char* value_index_map_string(const char* const* src, const char* const* dst, size_t count, const char* input) {
    kelo_check(dst);
    /* The fallback index is 0, so dst needs at least one entry. */
    kelo_check(count > 0);
    return dst[value_index_string(input, src, count)];
}
