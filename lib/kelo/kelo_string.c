/* KeloString: inline storage for short texts, a heap buffer growing by half again for longer ones. */
#include "kelo_string.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"

/* Storage sizes count the terminator in both forms, so a text fits when its length plus one does
   not exceed this number. */
#define KELO_STRING_INLINE_CAPACITY 7U /* 6 bytes and the terminator; byte 7 holds the length */

/* The handle has two forms, told apart by ptr alone. With ptr NULL, the text, its terminator and a
   length byte sit in u.buffer; otherwise ptr owns a heap block and u.heap describes it. Both views
   share the same memory, so code that changes the form must take what it needs from the old view
   before it writes the new one. */
struct KeloString {
    union {
        struct {
            /* Counts text bytes without the terminator, while alloc counts the whole block, so
               size has to stay below alloc. */
            size_t size;
            size_t alloc;
        } heap;
        char buffer[8];
    } u;
    /* Owned by the handle. It can be passed to free in either form, since free ignores NULL. */
    char* ptr;
};

_Static_assert(sizeof(((KeloString*)0)->u) >= 8, "the inline buffer overlays size and alloc");

static bool kelo_string_is_inline(const KeloString* s) {
    return s->ptr == NULL;
}

static size_t kelo_string_capacity(const KeloString* s) {
    return kelo_string_is_inline(s) ? KELO_STRING_INLINE_CAPACITY : s->u.heap.alloc;
}

static size_t kelo_string_length(const KeloString* s) {
    return kelo_string_is_inline(s) ? (size_t)(unsigned char)s->u.buffer[7] : s->u.heap.size;
}

static char* kelo_string_data(KeloString* s) {
    return kelo_string_is_inline(s) ? s->u.buffer : s->ptr;
}

static const char* kelo_string_cdata(const KeloString* s) {
    return kelo_string_is_inline(s) ? s->u.buffer : s->ptr;
}

/* A string is well formed when its length leaves room for a terminator and that terminator is in
   place. The second test reads at the position given by the length, so it relies on the first
   having passed. */
static void kelo_string_contract(const KeloString* s) {
    kelo_check(s);
    const size_t size = kelo_string_length(s);
    kelo_assert(size < kelo_string_capacity(s));
    kelo_assert(kelo_string_cdata(s)[size] == '\0');
}

/* Writes length and terminator together, in whichever form the string has. The caller must already
   have storage for size + 1 bytes, because nothing grows here. An inline text of 6 bytes gets its
   terminator in byte 6 and its length in byte 7. */
static void kelo_string_set_length(KeloString* s, size_t size) {
    if(kelo_string_is_inline(s)) {
        kelo_assert(size < KELO_STRING_INLINE_CAPACITY);
        s->u.buffer[7] = (char)size;
    } else {
        kelo_assert(size < s->u.heap.alloc);
        s->u.heap.size = size;
    }
    kelo_string_data(s)[size] = '\0';
}

/* Makes room for needed bytes (text and terminator); grows to needed + needed / 2. */
static void kelo_string_fit(KeloString* s, size_t needed) {
    /* An inline text of 6 bytes gaining one more needs 8, which exceeds 7, so it moves to a block
       of 8 + 4 = 12 bytes. Storage never shrinks here. */
    if(needed <= kelo_string_capacity(s)) {
        return;
    }
    const size_t alloc = needed + needed / 2U;
    /* An unsigned sum that overflows wraps to a smaller value; going on would allocate a block too
       small for the text. */
    if(alloc < needed) {
        abort();
    }
    if(kelo_string_is_inline(s)) {
        /* Length and text are taken out first, because storing heap.size overwrites the bytes of
           u.buffer. The extra byte copied is the terminator. */
        const size_t size = kelo_string_length(s);
        char* buffer = malloc(alloc);
        memcpy(buffer, s->u.buffer, size + 1U);
        s->ptr = buffer;
        s->u.heap.size = size;
    } else {
        s->ptr = realloc(s->ptr, alloc);
    }
    s->u.heap.alloc = alloc;
}

/* True when text points into the string's own storage (which a fit may move). */
static bool kelo_string_aliases(const KeloString* s, const char* text) {
    const char* data = kelo_string_cdata(s);
    /* Compared as integers, since C leaves the ordering of pointers into different objects
       undefined. The range covers the whole capacity, not just the text in use. */
    return (uintptr_t)text >= (uintptr_t)data && (uintptr_t)text < (uintptr_t)(data + kelo_string_capacity(s));
}

/* The two edits below check the string's form before and after, for every caller. */
static void kelo_string_assign_bytes(KeloString* s, const char* bytes, size_t count) {
    kelo_string_contract(s);
    /* A source inside the string is never longer than it, so no fit moves it. */
    kelo_string_fit(s, count + 1U);
    /* The source may overlap the destination: kelo_string_set_n can pass the tail of the same
       string, which then slides to the front. That calls for memmove rather than memcpy. */
    memmove(kelo_string_data(s), bytes, count);
    kelo_string_set_length(s, count);
    kelo_string_contract(s);
}

static void kelo_string_append_bytes(KeloString* s, const char* bytes, size_t count) {
    kelo_string_contract(s);
    if(count == 0U) {
        return;
    }
    const size_t size = kelo_string_length(s);
    const bool aliased = kelo_string_aliases(s, bytes);
    /* The position is kept as an offset because the fit may move the storage. Appending "abcd" to
       itself needs 9 bytes and moves the text to a block of 13, after which bytes is worked out
       again from the new start. */
    const size_t offset = aliased ? (size_t)(bytes - kelo_string_cdata(s)) : 0U;
    kelo_string_fit(s, size + count + 1U);
    if(aliased) {
        bytes = kelo_string_data(s) + offset;
    }
    memmove(kelo_string_data(s) + size, bytes, count);
    kelo_string_set_length(s, size + count);
    kelo_string_contract(s);
}

KeloString* kelo_string_alloc(void) {
    /* Zeroed memory is already a valid empty string: ptr is NULL, so the form is inline, the
       length byte is 0 and the first byte is the terminator. */
    KeloString* s = calloc(1, sizeof(KeloString));
    kelo_string_contract(s);
    return s;
}

KeloString* kelo_string_alloc_set(const KeloString* source) {
    KeloString* s = kelo_string_alloc();
    kelo_string_set(s, source);
    return s;
}

KeloString* kelo_string_alloc_set_str(const char* cstr) {
    KeloString* s = kelo_string_alloc();
    kelo_string_set_str(s, cstr);
    return s;
}

KeloString* kelo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KeloString* s = kelo_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

/* A failed format still yields a string, an empty one; the formatter's negative result is not
   passed on. */
KeloString* kelo_string_alloc_vprintf(const char* format, va_list args) {
    KeloString* s = kelo_string_alloc();
    kelo_string_vprintf(s, format, args);
    return s;
}

void kelo_string_free(KeloString* s) {
    kelo_string_contract(s);
    free(s->ptr);
    free(s);
}

/* Unlike kelo_string_fit, this sets the exact size and can also shrink. If "hello" is on the heap,
   a request for 3 is raised to 6, which is within the inline limit of 7, so the text returns to
   the handle. */
void kelo_string_reserve(KeloString* s, size_t alloc) {
    kelo_string_contract(s);
    const size_t size = kelo_string_length(s);
    if(alloc < size + 1U) {
        alloc = size + 1U;
    }
    if(alloc > KELO_STRING_INLINE_CAPACITY) {
        if(kelo_string_is_inline(s)) {
            char* buffer = malloc(alloc);
            memcpy(buffer, s->u.buffer, size + 1U);
            s->ptr = buffer;
            s->u.heap.size = size;
        } else {
            s->ptr = realloc(s->ptr, alloc);
        }
        s->u.heap.alloc = alloc;
    } else if(!kelo_string_is_inline(s)) {
        /* The block's address is kept aside because ptr must become NULL to mark the inline form.
           The copy overwrites heap.size and heap.alloc, so from here on only the local size is
           valid. At most 7 bytes are copied, which leaves the length byte to be written
           separately. */
        char* buffer = s->ptr;
        s->ptr = NULL;
        memcpy(s->u.buffer, buffer, size + 1U);
        s->u.buffer[7] = (char)size;
        free(buffer);
    }
    kelo_string_contract(s);
}

void kelo_string_reset(KeloString* s) {
    kelo_string_contract(s);
    free(s->ptr);
    /* This brings back the state kelo_string_alloc starts from. The block must be freed
       beforehand, as its only pointer is erased here. */
    memset(s, 0, sizeof(*s));
}

void kelo_string_move(KeloString* destination, KeloString* source) {
    kelo_string_contract(destination);
    kelo_string_contract(source);
    /* Given the same handle twice, the steps below would free the text and then the very handle
       that is still in use. */
    kelo_check(destination != source);
    free(destination->ptr);
    *destination = *source;
    /* Only the handle goes. Its block, if it had one, now belongs to destination, and an inline
       text was carried over within the copied structure. */
    free(source);
    kelo_string_contract(destination);
}

const char* kelo_string_get_cstr(const KeloString* s) {
    kelo_string_contract(s);
    return kelo_string_cdata(s);
}

size_t kelo_string_size(const KeloString* s) {
    kelo_string_contract(s);
    return kelo_string_length(s);
}

bool kelo_string_empty(const KeloString* s) {
    return kelo_string_size(s) == 0U;
}

char kelo_string_get_char(const KeloString* s, size_t index) {
    kelo_string_contract(s);
    /* The terminator's position counts as out of range, so an empty string has no valid index. */
    kelo_check(index < kelo_string_length(s));
    return kelo_string_cdata(s)[index];
}

/* Runs over the stored length, zero bytes included, so strings that kelo_string_equal finds equal
   also hash alike. The product wraps modulo 2^32, as unsigned arithmetic defines. */
size_t kelo_string_hash(const KeloString* s) {
    kelo_string_contract(s);
    /* FNV-1a */
    uint32_t hash = 2166136261U;
    const unsigned char* data = (const unsigned char*)kelo_string_cdata(s);
    for(size_t index = 0; index < kelo_string_length(s); index++) {
        hash = (hash ^ data[index]) * 16777619U;
    }
    return hash;
}

void kelo_string_set(KeloString* destination, const KeloString* source) {
    kelo_string_contract(destination);
    kelo_string_contract(source);
    if(destination != source) {
        kelo_string_assign_bytes(destination, kelo_string_cdata(source), kelo_string_length(source));
    }
}

void kelo_string_set_str(KeloString* s, const char* cstr) {
    kelo_check(cstr);
    kelo_string_assign_bytes(s, cstr, strlen(cstr));
}

void kelo_string_set_n(KeloString* s, const KeloString* reference, size_t offset, size_t length) {
    kelo_string_contract(s);
    kelo_string_contract(reference);
    const size_t reference_size = kelo_string_length(reference);
    kelo_check(offset <= reference_size);
    /* Comparing with what remains avoids adding offset and length, which could wrap. For "abcdef"
       with offset 4 and length 10, the length is cut to 2 and the result is "ef". */
    if(length > reference_size - offset) {
        length = reference_size - offset;
    }
    kelo_string_assign_bytes(s, kelo_string_cdata(reference) + offset, length);
}

/* Both handles may be the same; kelo_string_append_bytes notices the overlap and the text is
   doubled. */
void kelo_string_cat(KeloString* s, const KeloString* other) {
    kelo_string_contract(other);
    kelo_string_append_bytes(s, kelo_string_cdata(other), kelo_string_length(other));
}

void kelo_string_cat_str(KeloString* s, const char* cstr) {
    kelo_check(cstr);
    kelo_string_append_bytes(s, cstr, strlen(cstr));
}

/* A zero byte is stored and counted like any other. Operations that use the length then see the
   whole text, while those built on strcmp or strstr stop at that byte. */
void kelo_string_push_back(KeloString* s, char c) {
    kelo_string_append_bytes(s, &c, 1U);
}

int kelo_string_cat_printf(KeloString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kelo_string_cat_vprintf(s, format, args);
    va_end(args);
    return result;
}

/* Formatting into a separate string lets the arguments refer to the text of s. If the formatter
   fails, the temporary is empty and s keeps its text, whereas kelo_string_vprintf empties its
   target. */
int kelo_string_cat_vprintf(KeloString* s, const char* format, va_list args) {
    kelo_string_contract(s);
    KeloString* formatted = kelo_string_alloc();
    int result = kelo_string_vprintf(formatted, format, args);
    kelo_string_cat(s, formatted);
    kelo_string_free(formatted);
    return result;
}

int kelo_string_printf(KeloString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kelo_string_vprintf(s, format, args);
    va_end(args);
    return result;
}

/* Short results are formatted on the stack first. */
#define KELO_STRING_PRINTF_STACK 64U

/* The first pass writes to the stack and yields the full length. Results of up to 63 bytes are
   copied from there; longer ones are formatted again into a heap block. That block is copied and
   freed if the present storage is large enough, and otherwise becomes the string's storage. */
int kelo_string_vprintf(KeloString* s, const char* format, va_list args) {
    kelo_string_contract(s);
    kelo_check(format);

    /* The format or an argument may point into the string itself (a path built from itself): format
     * into a temporary and take the result over only when it is complete. */
    va_list again;
    /* The first vsnprintf uses up args, so the second pass needs a list of its own. */
    va_copy(again, args);
    char small[KELO_STRING_PRINTF_STACK];
    int result = vsnprintf(small, sizeof(small), format, args);
    if(result < 0) {
        kelo_string_set_length(s, 0U);
    } else if((size_t)result < sizeof(small)) {
        kelo_string_assign_bytes(s, small, (size_t)result);
    } else {
        const size_t needed = (size_t)result + 1U;
        /* A result of 100 bytes needs 101 and allocates 151, so a block taken over has the same
           headroom as one from kelo_string_fit. */
        const size_t alloc = needed + needed / 2U;
        if(alloc < needed) {
            abort();
        }
        char* buffer = malloc(alloc);
        vsnprintf(buffer, needed, format, again);
        if(needed <= kelo_string_capacity(s)) {
            kelo_string_assign_bytes(s, buffer, (size_t)result);
            free(buffer);
        } else {
            /* The old block is released only after the second pass, because the format or its
               arguments may have pointed into it. */
            if(!kelo_string_is_inline(s)) {
                free(s->ptr);
            }
            /* ptr and alloc come before the length: kelo_string_set_length picks the form from ptr
               and checks the new length against alloc. */
            s->ptr = buffer;
            s->u.heap.alloc = alloc;
            kelo_string_set_length(s, (size_t)result);
        }
    }
    va_end(again);

    kelo_string_contract(s);
    return result;
}

/* The comparison ends at the first zero byte, even if the stored length goes further, so 0 here
   does not always mean that kelo_string_equal is true. */
int kelo_string_cmp(const KeloString* a, const KeloString* b) {
    kelo_string_contract(a);
    kelo_string_contract(b);
    return strcmp(kelo_string_cdata(a), kelo_string_cdata(b));
}

int kelo_string_cmp_str(const KeloString* a, const char* cstr) {
    kelo_string_contract(a);
    kelo_check(cstr);
    return strcmp(kelo_string_cdata(a), cstr);
}

/* The fixed range keeps the result independent of the locale, unlike tolower. */
static int kelo_string_fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

int kelo_string_cmpi_str(const KeloString* a, const char* cstr) {
    kelo_string_contract(a);
    kelo_check(cstr);
    const unsigned char* left = (const unsigned char*)kelo_string_cdata(a);
    const unsigned char* right = (const unsigned char*)cstr;
    for(;; left++, right++) {
        int difference = kelo_string_fold(*left) - kelo_string_fold(*right);
        /* Testing only the left side is enough: with no difference, a terminator on the left means
           one on the right too. "ab" against "ABC" stops at the third byte with 0 - 'c', a
           negative result. */
        if(difference != 0 || *left == '\0') {
            return difference;
        }
    }
}

bool kelo_string_equal(const KeloString* a, const KeloString* b) {
    kelo_string_contract(a);
    kelo_string_contract(b);
    /* Equal lengths are established first, which keeps memcmp inside both texts. */
    return kelo_string_length(a) == kelo_string_length(b) &&
           memcmp(kelo_string_cdata(a), kelo_string_cdata(b), kelo_string_length(a)) == 0;
}

bool kelo_string_equal_str(const KeloString* a, const char* cstr) {
    return kelo_string_cmp_str(a, cstr) == 0;
}

/* These two check the string's form for their callers. */
static bool kelo_string_starts(const KeloString* s, const char* prefix, size_t length) {
    kelo_string_contract(s);
    /* The length test keeps memcmp within the text. An empty prefix matches every string. */
    return length <= kelo_string_length(s) && memcmp(kelo_string_cdata(s), prefix, length) == 0;
}

static bool kelo_string_ends(const KeloString* s, const char* suffix, size_t length) {
    kelo_string_contract(s);
    const size_t size = kelo_string_length(s);
    /* The length test must come first, or size - length could wrap and memcmp would read outside
       the text. */
    return length <= size && memcmp(kelo_string_cdata(s) + size - length, suffix, length) == 0;
}

bool kelo_string_start_with(const KeloString* s, const KeloString* prefix) {
    kelo_string_contract(prefix);
    return kelo_string_starts(s, kelo_string_cdata(prefix), kelo_string_length(prefix));
}

bool kelo_string_start_with_str(const KeloString* s, const char* prefix) {
    kelo_check(prefix);
    return kelo_string_starts(s, prefix, strlen(prefix));
}

bool kelo_string_end_with(const KeloString* s, const KeloString* suffix) {
    kelo_string_contract(suffix);
    return kelo_string_ends(s, kelo_string_cdata(suffix), kelo_string_length(suffix));
}

bool kelo_string_end_with_str(const KeloString* s, const char* suffix) {
    kelo_check(suffix);
    return kelo_string_ends(s, suffix, strlen(suffix));
}

size_t kelo_string_search_str(const KeloString* s, const char* needle, size_t start) {
    kelo_string_contract(s);
    kelo_check(needle);
    kelo_check(start <= kelo_string_length(s));
    const char* data = kelo_string_cdata(s);
    /* start may equal the size; the search then begins at the terminator, where only an empty
       needle matches. */
    const char* found = strstr(data + start, needle);
    return found ? (size_t)(found - data) : KELO_STRING_FAILURE;
}

size_t kelo_string_search_char(const KeloString* s, char c, size_t start) {
    kelo_string_contract(s);
    const size_t size = kelo_string_length(s);
    kelo_check(start <= size);
    const char* data = kelo_string_cdata(s);
    /* The span stops short of the terminator, so a search for '\0' finds only a zero byte stored
       within the text. */
    const char* found = memchr(data + start, c, size - start);
    return found ? (size_t)(found - data) : KELO_STRING_FAILURE;
}

size_t kelo_string_search_rchar(const KeloString* s, char c, size_t start) {
    kelo_string_contract(s);
    const size_t size = kelo_string_length(s);
    kelo_check(start <= size);
    const char* data = kelo_string_cdata(s);
    /* index stays one above the byte examined, so the unsigned counter can go down to a start of 0
       without wrapping. In "a/b/c", '/' is found at 3 from start 0, and not at all from start 4. */
    for(size_t index = size; index > start; index--) {
        if(data[index - 1U] == c) {
            return index - 1U;
        }
    }
    return KELO_STRING_FAILURE;
}

/* A text argument that lives inside the string would move or change under the edit: use a copy. */
static char* kelo_string_detach(const KeloString* s, const char* text) {
    /* The caller frees the copy. For text outside the string the result is NULL, which callers can
       also hand to free. */
    return kelo_string_aliases(s, text) ? strdup(text) : NULL;
}

void kelo_string_replace_at(KeloString* s, size_t pos, size_t len, const char* replacement) {
    kelo_string_contract(s);
    kelo_check(replacement);
    const size_t size = kelo_string_length(s);
    /* Written as a subtraction so that a huge len cannot wrap the sum and pass. */
    kelo_check(pos <= size && len <= size - pos);

    char* copy = kelo_string_detach(s, replacement);
    if(copy) {
        replacement = copy;
    }
    const size_t count = strlen(replacement);
    const size_t new_size = size - len + count;
    kelo_string_fit(s, new_size + 1U);
    char* data = kelo_string_data(s);
    /* The tail moves before the replacement is written, or a longer replacement would overwrite
       bytes not yet moved. Replacing the first 5 bytes of "hello world" with "bye" moves 7 bytes,
       " world" and its terminator, from position 5 to 3. */
    memmove(data + pos + count, data + pos + len, size - pos - len + 1U);
    memcpy(data + pos, replacement, count);
    kelo_string_set_length(s, new_size);
    free(copy);
    kelo_string_contract(s);
}

size_t kelo_string_replace_str(KeloString* s, const char* find, const char* replacement, size_t start) {
    kelo_check(replacement);
    const size_t index = kelo_string_search_str(s, find, start);
    if(index != KELO_STRING_FAILURE) {
        /* The length of find is taken before the edit begins, so find may lie inside the string.
           An empty find matches at start and makes this an insertion: "abc" with start 1 and "X"
           becomes "aXbc". */
        kelo_string_replace_at(s, index, strlen(find), replacement);
    }
    return index;
}

void kelo_string_replace_all_str(KeloString* s, const char* find, const char* replacement) {
    kelo_string_contract(s);
    kelo_check(find && replacement);
    /* An empty find would divide by zero in the growth bound below, and in the compacting loop a
       match would not advance the read position. */
    kelo_check(find[0] != '\0');

    char* find_copy = kelo_string_detach(s, find);
    char* replacement_copy = kelo_string_detach(s, replacement);
    if(find_copy) {
        find = find_copy;
    }
    if(replacement_copy) {
        replacement = replacement_copy;
    }

    const size_t find_length = strlen(find);
    const size_t replacement_length = strlen(replacement);
    const size_t size = kelo_string_length(s);

    if(replacement_length <= find_length) {
        /* Left to right, compacting in place: the write position never passes the read position. */
        char* data = kelo_string_data(s);
        size_t read = 0;
        size_t write = 0;
        while(read < size) {
            /* Checking the remaining length first keeps memcmp inside the text. Replacing "--"
               with "-" turns "a--b" into "a-b". */
            if(size - read >= find_length && memcmp(data + read, find, find_length) == 0) {
                memcpy(data + write, replacement, replacement_length);
                write += replacement_length;
                read += find_length;
            } else {
                data[write++] = data[read++];
            }
        }
        kelo_string_set_length(s, write);
    } else {
        /* Room for the most occurrences the text can hold, then from the end towards the start, so
         * the result grows leftwards without overtaking the text still to be read. */
        size_t growth = 0;
        /* The bound is the number of matches that fit, times the bytes each one adds. For "aaa"
           with "aa" -> "xyz" that is 3 / 2 = 1 match adding 1 byte, so largest is 4. */
        if(__builtin_mul_overflow(size / find_length, replacement_length - find_length, &growth) ||
           size + growth + 1U < size) {
            abort();
        }
        const size_t largest = size + growth;
        kelo_string_fit(s, largest + 1U);
        char* data = kelo_string_data(s);

        size_t source_end = size;
        size_t target_end = largest;
        /* Text before source_end is still to be read; text from target_end on is finished. For
           "aab" with "b" -> "cd", largest is 6: the match at 2 puts "cd" at 4, leaving target_end
           at 4 and source_end at 2. */
        while(source_end >= find_length) {
            size_t match = KELO_STRING_FAILURE;
            for(size_t position = source_end - find_length + 1U; position > 0U; position--) {
                if(memcmp(data + position - 1U, find, find_length) == 0) {
                    match = position - 1U;
                    break;
                }
            }
            if(match == KELO_STRING_FAILURE) {
                break;
            }
            const size_t tail = source_end - (match + find_length);
            memmove(data + target_end - tail, data + match + find_length, tail);
            target_end -= tail;
            memcpy(data + target_end - replacement_length, replacement, replacement_length);
            target_end -= replacement_length;
            source_end = match;
        }
        /* The part without further matches joins the result, which may still start above 0 if
           there were fewer matches than the bound allowed. In the "aab" example "aacd" lies at 2
           to 5, and the next move brings it to the front with length 4. */
        memmove(data + target_end - source_end, data, source_end);
        target_end -= source_end;
        memmove(data, data + target_end, largest - target_end);
        kelo_string_set_length(s, largest - target_end);
    }

    free(find_copy);
    free(replacement_copy);
    kelo_string_contract(s);
}

/* A count at or beyond the length changes nothing. Shortening keeps the storage, so a heap text
   stays on the heap even when it would fit the handle. */
void kelo_string_left(KeloString* s, size_t count) {
    kelo_string_contract(s);
    if(count < kelo_string_length(s)) {
        kelo_string_set_length(s, count);
    }
    kelo_string_contract(s);
}

/* index is the number of bytes dropped from the front, not the number kept: "abcdef" with index 2
   gives "cdef". */
void kelo_string_right(KeloString* s, size_t index) {
    kelo_string_contract(s);
    const size_t size = kelo_string_length(s);
    if(index >= size) {
        kelo_string_set_length(s, 0U);
    } else if(index > 0U) {
        char* data = kelo_string_data(s);
        memmove(data, data + index, size - index);
        kelo_string_set_length(s, size - index);
    }
    kelo_string_contract(s);
}

void kelo_string_mid(KeloString* s, size_t index, size_t count) {
    /* The front is cut first so that count is measured from index: "abcdef" with index 2 and count
       3 becomes "cdef", then "cde". */
    kelo_string_right(s, index);
    kelo_string_left(s, count);
}

void kelo_string_trim(KeloString* s, const char* chars) {
    kelo_string_contract(s);
    kelo_check(chars);
    /* The terminator of chars is not part of the set, so a zero byte at either end of the text is
       not trimmed. */
    const size_t set_length = strlen(chars);
    const char* data = kelo_string_cdata(s);
    size_t size = kelo_string_length(s);
    while(size > 0U && memchr(chars, data[size - 1U], set_length)) {
        size--;
    }
    kelo_string_set_length(s, size);
    size_t leading = 0;
    /* size is already the shortened length, so a text made up wholly of the set is empty by now
       and this loop does not run. " ab \n" is first cut to " ab" and then loses one leading byte. */
    while(leading < size && memchr(chars, data[leading], set_length)) {
        leading++;
    }
    kelo_string_right(s, leading);
}

size_t kelo_string_utf8_length(const KeloString* s) {
    kelo_string_contract(s);
    const unsigned char* data = (const unsigned char*)kelo_string_cdata(s);
    const size_t size = kelo_string_length(s);
    size_t count = 0;
    unsigned expected = 0; /* continuation bytes still to come */
    for(size_t index = 0; index < size; index++) {
        const unsigned char byte = data[index];
        unsigned ones = 0;
        /* The number of leading one bits classifies the byte: 0 is a character by itself, 1 a
           continuation, 2 to 4 the start of a sequence that long. 0xC3 has two, so one
           continuation is expected; 0xA9 has one and completes a single code point. */
        while(ones < 8U && (byte & (0x80U >> ones))) {
            ones++;
        }
        if(expected == 0U) {
            if(ones == 0U) {
                count++;
            } else if(ones >= 2U && ones <= 4U) {
                expected = ones - 1U;
            } else {
                return KELO_STRING_FAILURE;
            }
        } else {
            if(ones != 1U) {
                return KELO_STRING_FAILURE;
            }
            if(--expected == 0U) {
                count++;
            }
        }
    }
    return count;
}
