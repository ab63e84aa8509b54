/*
 * KeloString: the growable text of the system.
 *
 * A heap-allocated handle to a NUL-terminated byte string. Texts of up to 6 bytes live inside the
 * handle; longer ones in a heap buffer that grows to 1.5 times what a write needs. Broken contracts
 * (a NULL handle or argument, an index out of range) end in the crash routine. A string belongs to
 * one thread at a time. The C-string view stays valid until the next change of the string.
 *
 * Formatting goes through the system's compact printf; its conversions are the supported ones.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returned by searches and replacements that find nothing, and by a malformed UTF-8 length. */
#define KELO_STRING_FAILURE ((size_t)-1)

typedef struct KeloString KeloString;

KeloString* kelo_string_alloc(void);
KeloString* kelo_string_alloc_set(const KeloString* source);
KeloString* kelo_string_alloc_set_str(const char* cstr);
KeloString* kelo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
KeloString* kelo_string_alloc_vprintf(const char* format, va_list args);
void kelo_string_free(KeloString* string);

/* Capacity becomes exactly max(alloc, size + 1); 7 or less brings the text back inside the handle. */
void kelo_string_reserve(KeloString* string, size_t alloc);
/* Empty, inside the handle. */
void kelo_string_reset(KeloString* string);
/* destination takes over source's text and buffer; the source handle is freed. */
void kelo_string_move(KeloString* destination, KeloString* source);

const char* kelo_string_get_cstr(const KeloString* string);
size_t kelo_string_size(const KeloString* string);
bool kelo_string_empty(const KeloString* string);
char kelo_string_get_char(const KeloString* string, size_t index);
/* For in-memory hash tables only; never stored. */
size_t kelo_string_hash(const KeloString* string);

void kelo_string_set(KeloString* destination, const KeloString* source);
void kelo_string_set_str(KeloString* string, const char* cstr);
/* At most length bytes of reference from offset (offset <= its size); string may be reference. */
void kelo_string_set_n(KeloString* string, const KeloString* reference, size_t offset, size_t length);

void kelo_string_cat(KeloString* string, const KeloString* other);
void kelo_string_cat_str(KeloString* string, const char* cstr);
void kelo_string_push_back(KeloString* string, char c);
int kelo_string_cat_printf(KeloString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kelo_string_cat_vprintf(KeloString* string, const char* format, va_list args);

/* Replaces the text; returns the formatter's result (negative: the text is left empty). */
int kelo_string_printf(KeloString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kelo_string_vprintf(KeloString* string, const char* format, va_list args);

int kelo_string_cmp(const KeloString* a, const KeloString* b);
int kelo_string_cmp_str(const KeloString* a, const char* cstr);
/* ASCII letters folded to lower case; other bytes compared as they are. */
int kelo_string_cmpi_str(const KeloString* a, const char* cstr);
bool kelo_string_equal(const KeloString* a, const KeloString* b);
bool kelo_string_equal_str(const KeloString* a, const char* cstr);

bool kelo_string_start_with(const KeloString* string, const KeloString* prefix);
bool kelo_string_start_with_str(const KeloString* string, const char* prefix);
bool kelo_string_end_with(const KeloString* string, const KeloString* suffix);
bool kelo_string_end_with_str(const KeloString* string, const char* suffix);

/* start <= size. The empty needle is found at start. */
size_t kelo_string_search_str(const KeloString* string, const char* needle, size_t start);
size_t kelo_string_search_char(const KeloString* string, char c, size_t start);
/* The last c at or after start. */
size_t kelo_string_search_rchar(const KeloString* string, char c, size_t start);

/* pos + len <= size. */
void kelo_string_replace_at(KeloString* string, size_t pos, size_t len, const char* replacement);
/* Index of the replaced occurrence, or KELO_STRING_FAILURE (nothing changed). */
size_t kelo_string_replace_str(KeloString* string, const char* find, const char* replacement, size_t start);
/* Every non-overlapping occurrence; find must not be empty. A longer replacement takes the
 * occurrences from the end (in "aaa", "aa" -> "xyz" gives "axyz"), otherwise from the start. */
void kelo_string_replace_all_str(KeloString* string, const char* find, const char* replacement);

void kelo_string_left(KeloString* string, size_t count);
void kelo_string_right(KeloString* string, size_t index);
void kelo_string_mid(KeloString* string, size_t index, size_t count);
/* Drops bytes of the set from the end, then from the start; white space is "  \n\r\t". */
void kelo_string_trim(KeloString* string, const char* chars);

/* Code points by the structure of the bytes; KELO_STRING_FAILURE on a malformed sequence. A
 * sequence cut off by the end is not counted. */
size_t kelo_string_utf8_length(const KeloString* string);

#ifdef __cplusplus
}
#endif
