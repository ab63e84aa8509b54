/*
 * Lookup of texts in arrays of texts.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the first non-NULL entry equal to value; 0 when there is none, so the first entry is the
 * fallback. */
size_t value_index_string(const char* value, const char* const* values, size_t count);
/* dst[index of input in src]: an input that is not in src maps to dst[0]. */
const char* value_index_map_string(const char* const* src, const char* const* dst, size_t count, const char* input);

#ifdef __cplusplus
}
#endif
