/* The log: level, handler list and line format under one recursive mutex. */
#include "kelo_log.h"

#include <rtos.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_mutex.h"
#include "kelo_string.h"

/* Each node holds its own copy of the callback and context pair and belongs to the list, which
   allocates and frees it. */
typedef struct KeloLogHandlerNode {
    KeloLogHandler handler;
    struct KeloLogHandlerNode* next;
} KeloLogHandlerNode;

typedef struct {
    KeloLogLevel log_level;
    /* Has to be recursive: kelo_log_print_format holds it over a whole line while kelo_log_tx
       takes it again for each part. */
    KeloMutex* mutex;
    KeloLogHandlerNode* tx_handlers;
} KeloLogParams;

static KeloLogParams kelo_log;

/* Entries stand in level order, so an entry's index equals its level. */
const KeloLogLevelDescription KELO_LOG_LEVEL_DESCRIPTIONS[KELO_LOG_LEVEL_COUNT] = {
    {"default", KeloLogLevelDefault}, {"none", KeloLogLevelNone}, {"error", KeloLogLevelError},
    {"warn", KeloLogLevelWarn},       {"info", KeloLogLevelInfo}, {"debug", KeloLogLevelDebug},
    {"trace", KeloLogLevelTrace},
};

typedef struct {
    const char* letter;
    const char* colour;
} KeloLogLevelStyle;

/* Indexed directly by level in kelo_log_print_format, so the order must follow KeloLogLevel. The
   first two levels have a blank letter and the reset colour. */
static const KeloLogLevelStyle KELO_LOG_LEVEL_STYLES[KELO_LOG_LEVEL_COUNT] = {
    {" ", "\x1b[0m"},    {" ", "\x1b[0m"},    {"E", "\x1b[0;31m"}, {"W", "\x1b[0;33m"},
    {"I", "\x1b[0;32m"}, {"D", "\x1b[0;34m"}, {"T", "\x1b[0;35m"},
};

void kelo_log_init(void) {
    kelo_log.log_level = KeloLogLevelInfo;
    kelo_log.mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    kelo_log.tx_handlers = NULL;
}

/* Before the scheduler starts there is one context only and no task to hold the mutex: nothing to
 * exclude, so the lock is left alone. */
static bool kelo_log_lock_needed(void) {
    /* A suspended scheduler counts as started, so the mutex is still used then. */
    return rtos_scheduler_state() != RtosSchedulerNotStarted;
}

static void kelo_log_lock(void) {
    if(kelo_log_lock_needed()) {
        kelo_check(kelo_mutex_acquire(kelo_log.mutex, KeloWaitForever) == KeloStatusOk);
    }
}

static void kelo_log_unlock(void) {
    if(kelo_log_lock_needed()) {
        kelo_check(kelo_mutex_release(kelo_log.mutex) == KeloStatusOk);
    }
}

/* Both parts must match: the same callback with another context is a separate handler. */
static bool kelo_log_handler_equal(KeloLogHandler a, KeloLogHandler b) {
    return a.callback == b.callback && a.context == b.context;
}

bool kelo_log_add_handler(KeloLogHandler handler) {
    kelo_check(handler.callback);
    kelo_log_lock();
    bool present = false;
    for(KeloLogHandlerNode* node = kelo_log.tx_handlers; node; node = node->next) {
        present = present || kelo_log_handler_equal(node->handler, handler);
    }
    if(!present) {
        KeloLogHandlerNode* node = malloc(sizeof(KeloLogHandlerNode));
        node->handler = handler;
        /* Linking at the front makes the newest handler the first to be called. */
        node->next = kelo_log.tx_handlers;
        kelo_log.tx_handlers = node;
    }
    kelo_log_unlock();
    return !present;
}

bool kelo_log_remove_handler(KeloLogHandler handler) {
    kelo_log_lock();
    bool removed = false;
    /* Points at the pointer that leads to the current node, so the first entry is unlinked like
       any other. After a removal it stays in place, because it already leads to the successor. */
    KeloLogHandlerNode** link = &kelo_log.tx_handlers;
    while(*link) {
        KeloLogHandlerNode* node = *link;
        if(kelo_log_handler_equal(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    kelo_log_unlock();
    return removed;
}

static void kelo_log_call_handlers(const uint8_t* data, size_t size) {
    for(KeloLogHandlerNode* node = kelo_log.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

void kelo_log_tx(const uint8_t* data, size_t size) {
    if(kelo_kernel_is_irq_or_masked()) {
        /* The mutex cannot be taken here; a holder may be in the middle of changing the list. */
        if(kelo_mutex_get_owner(kelo_log.mutex) == NULL) {
            kelo_log_call_handlers(data, size);
        }
        return;
    }
    kelo_log_lock();
    kelo_log_call_handlers(data, size);
    kelo_log_unlock();
}

void kelo_log_puts(const char* data) {
    kelo_check(data);
    kelo_log_tx((const uint8_t*)data, strlen(data));
}

void kelo_log_putu32(uint32_t value) {
    /* The largest value, 4294967295, has ten digits, which with the terminator fills the buffer
       exactly. */
    char buffer[11];
    size_t position = sizeof(buffer) - 1U;
    buffer[position] = '\0';
    /* Digits come out lowest first and are written from the end backwards: 305 stores 5, 0, 3 and
       reads "305". The test comes after the first digit, so 0 still prints as "0". */
    do {
        buffer[--position] = (char)('0' + value % 10U);
        value /= 10U;
    } while(value != 0U);
    kelo_log_puts(&buffer[position]);
}

void kelo_log_puthex32(uint32_t value) {
    char buffer[11];
    size_t position = sizeof(buffer) - 1U;
    buffer[position] = '\0';
    /* Works like the decimal version, four bits at a time: 0x1AF stores f, a, 1 and reads "1af".
       Eight digits at most, so the buffer has room to spare. */
    do {
        buffer[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4;
    } while(value != 0U);
    kelo_log_puts(&buffer[position]);
}

void kelo_log_print_format(KeloLogLevel level, const char* tag, const char* format, ...) {
    /* Filtered before the lock and any allocation, so a suppressed line costs one comparison. At
       level Info (4), Debug (5) ends here. */
    if(level > kelo_log.log_level) {
        return;
    }
    kelo_check(level < KELO_LOG_LEVEL_COUNT);
    /* In an interrupt the mutex refuses: no line. */
    if(kelo_log_lock_needed()) {
        /* With the scheduler suspended the caller cannot block, so the mutex is tried once and the
           line is dropped if another thread holds it. */
        const uint32_t wait = kelo_kernel_is_running() ? KeloWaitForever : 0U;
        if(kelo_mutex_acquire(kelo_log.mutex, wait) != KeloStatusOk) {
            return;
        }
    } else if(kelo_kernel_is_irq_or_masked()) {
        return;
    }

    KeloString* text = kelo_string_alloc();
    /* At tick 1500 an Info line with tag "app" begins "1500 ", then the green colour code,
       "[I][app] " and the colour reset, so the message itself is uncoloured. */
    kelo_string_printf(text, "%lu %s[%s][%s] \x1b[0m", (unsigned long)kelo_get_tick(),
                       KELO_LOG_LEVEL_STYLES[level].colour, KELO_LOG_LEVEL_STYLES[level].letter, tag);
    kelo_log_puts(kelo_string_get_cstr(text));

    va_list args;
    va_start(args, format);
    /* The same string is reused for the message; the header has already gone out to the handlers. */
    kelo_string_vprintf(text, format, args);
    va_end(args);
    kelo_log_puts(kelo_string_get_cstr(text));
    kelo_string_free(text);

    kelo_log_puts("\r\n");
    /* Released only after the line end, which keeps the three parts of a line together. */
    kelo_log_unlock();
}

void kelo_log_set_level(KeloLogLevel level) {
    kelo_check(level <= KeloLogLevelTrace);
    /* Default is never stored, so kelo_log_get_level reports Info after it was set. */
    kelo_log.log_level = level == KeloLogLevelDefault ? KeloLogLevelInfo : level;
}

KeloLogLevel kelo_log_get_level(void) {
    return kelo_log.log_level;
}

bool kelo_log_level_to_string(KeloLogLevel level, const char** str) {
    for(size_t index = 0; index < KELO_LOG_LEVEL_COUNT; index++) {
        if(KELO_LOG_LEVEL_DESCRIPTIONS[index].level == level) {
            *str = KELO_LOG_LEVEL_DESCRIPTIONS[index].str;
            return true;
        }
    }
    /* On failure the output pointer is left unwritten; the same holds for the reverse lookup. */
    return false;
}

bool kelo_log_level_from_string(const char* str, KeloLogLevel* level) {
    for(size_t index = 0; index < KELO_LOG_LEVEL_COUNT; index++) {
        if(strcmp(KELO_LOG_LEVEL_DESCRIPTIONS[index].str, str) == 0) {
            *level = KELO_LOG_LEVEL_DESCRIPTIONS[index].level;
            return true;
        }
    }
    return false;
}
