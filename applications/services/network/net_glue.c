/* The networking library's and mbed TLS's port calls. */
#include "net_glue.h"

#include <stdarg.h>
#include <stdio.h>

#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "mbedtls/threading.h"
#include "psa/crypto.h"
#include "storage.h"

/* Joins the networking library and mbed TLS to the system's storage, tick, random, mutex and log
   calls. File callbacks that take a path borrow the storage record for the length of the call,
   while those on an open file work from the File object that fs_open hands out as an opaque
   pointer and fs_close frees. The clock widens the tick with two static counters that mg_millis
   alone touches, inside a critical section. Both libraries draw random bytes from the same HAL
   call. */
#define TAG "MongooseGlue"

/* --- File table ---------------------------------------------------------------------------------------- */

static int fs_stat(const char* path, size_t* size, time_t* mtime) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_stat: %s", path);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    FileInfo info = {0};
    /* Stays 0 when the path cannot be read, which the library takes as "does not exist". A plain
       file gives read and write, and a directory adds MG_FS_DIR. */
    int flags = 0;
    if(storage_common_stat(storage, path, &info) == FSE_OK) {
        flags = MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
        /* Both outputs are optional, and a failed stat leaves them untouched. */
        if(size) *size = (uint32_t)info.size;
        if(mtime) {
            /* Starting from 0 gives the caller a defined time even if the lookup writes nothing. */
            uint32_t timestamp = 0;
            storage_common_timestamp(storage, path, &timestamp);
            *mtime = (time_t)timestamp;
        }
    }
    kelo_record_close(RECORD_STORAGE);
    return flags;
}

/* Calls fn once per entry, with the directory and the storage record still open during each call. */
static void fs_list(const char* path, void (*fn)(const char* name, void* userdata), void* userdata) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_list: %s", path);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* dir = storage_file_alloc(storage);
    /* A directory that cannot be opened gives no callbacks, and the clean-up below runs either
       way. */
    if(storage_dir_open(dir, path)) {
        /* One buffer serves every entry, so fn must copy a name it wants to keep past its return. */
        char name[255];
        while(storage_dir_read(dir, NULL, name, sizeof(name))) fn(name, userdata);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    kelo_record_close(RECORD_STORAGE);
}

static void* fs_open(const char* path, int flags) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_open: %s (flags: 0x%x)", path, (unsigned)flags);
    /* Refused before the storage record or a File is taken, so there is nothing to release on this
       path. */
    if(flags & MG_FS_DIR) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return NULL;
    }
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    /* The write flag alone decides: with it, even combined with the read flag, the file opens for
       reading and writing in append mode. Without it the file must already exist. */
    bool opened = (flags & MG_FS_WRITE) ? storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                                        : storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!opened) {
        /* A File whose open failed is still closed and freed here, because the library gets NULL
           and will never pass it to fs_close. */
        storage_file_close(file);
        storage_file_free(file);
        file = NULL;
    }
    /* Only the record is given back; a successfully opened File lives on until fs_close. */
    kelo_record_close(RECORD_STORAGE);
    return file;
}

/* Takes the File made by fs_open and frees it, so the handle must not be used again. */
static void fs_close(void* fd) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_close: fd=%p", fd);
    storage_file_close(fd);
    storage_file_free(fd);
}

static size_t fs_read(void* fd, void* buf, size_t len) {
    size_t result = storage_file_read(fd, buf, len);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, result);
    return result;
}

static size_t fs_write(void* fd, const void* buf, size_t len) {
    kelo_log_print_format(KeloLogLevelTrace, TAG, "fs_write: fd=%p, len=%zu", fd, len);
    size_t result = storage_file_write(fd, buf, len);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "fs_write: result=%zu", result);
    return result;
}

static size_t fs_seek(void* fd, size_t offset) {
    size_t result = storage_file_seek(fd, (uint32_t)offset, true) ? 1 : 0;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, result);
    return result;
}

static bool fs_rename(const char* from, const char* to) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_rename: %s -> %s", from, to);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool ok = storage_common_rename(storage, from, to) == FSE_OK;
    kelo_record_close(RECORD_STORAGE);
    return ok;
}

static bool fs_remove(const char* path) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_remove: %s", path);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool ok = storage_common_remove(storage, path) == FSE_OK;
    kelo_record_close(RECORD_STORAGE);
    return ok;
}

static bool fs_mkdir(const char* path) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_mkdir: %s", path);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    FS_Error result = storage_common_mkdir(storage, path);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "fs_mkdir: result=%d", (int)result);
    kelo_record_close(RECORD_STORAGE);
    /* Every status other than FSE_OK becomes false; the exact code survives only in the log line
       above. */
    return result == FSE_OK;
}

const struct mg_fs mg_fs_vantrel = {
    .st = fs_stat,
    .ls = fs_list,
    .op = fs_open,
    .cl = fs_close,
    .rd = fs_read,
    .wr = fs_write,
    .sk = fs_seek,
    .mv = fs_rename,
    .rm = fs_remove,
    .mkd = fs_mkdir,
};

const struct mg_fs* http_fs_get(void) {
    return &mg_fs_vantrel;
}

/* --- Clock and random numbers -------------------------------------------------------------------------- */

/* The tick is 32 bits and wraps after 49.7 days; the library's timers need a count that does not. A
 * poll reads the clock far more often than once per wrap. */
static uint32_t mg_millis_last_tick;
/* Counts how often the tick has wrapped and forms the upper 32 bits of the 64-bit count. */
static uint32_t mg_millis_wraps;

/* A tick below the previous one means a wrap. With a last tick of 0xFFFFFFF0 and a new one of
   0x10, the wrap count goes from 0 to 1 and the count becomes 0x100000010, so time keeps rising. */
uint64_t mg_millis(void) {
    /* Reading, comparing and storing must be one step. If another thread stored a newer tick in
       between, this older one would look like a wrap and push the clock 2^32 ticks ahead. */
    __KeloCriticalInfo critical = __kelo_critical_enter();
    uint32_t tick = kelo_get_tick();
    if(tick < mg_millis_last_tick) mg_millis_wraps++;
    mg_millis_last_tick = tick;
    uint64_t ticks = ((uint64_t)mg_millis_wraps << 32) | tick;
    __kelo_critical_exit(critical);
    /* Only a local value is used here, so the critical section is already over. Multiplying first
       keeps precision: 7 ticks at 100 Hz give 70 ms, where dividing first would give 0. */
    return ticks * 1000u / kelo_kernel_get_tick_frequency();
}

bool mg_random(void* buf, size_t len) {
    /* An empty request succeeds without asking the random source. */
    if(len == 0) return true;
    return kelo_hal_random_try_fill_buf(buf, (uint32_t)len);
}

psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t* context, uint8_t* output,
                                             size_t size, size_t* output_length) {
    (void)context;
    *output_length = 0;
    /* The length was set to 0 above, so a failure reports no usable bytes; a success reports the
       full size, never a part. */
    if(size > 0 && !kelo_hal_random_try_fill_buf(output, (uint32_t)size)) return PSA_ERROR_INSUFFICIENT_ENTROPY;
    *output_length = size;
    return PSA_SUCCESS;
}

/* --- mbed TLS's mutexes -------------------------------------------------------------------------------- */

static void tls_mutex_init(mbedtls_threading_mutex_t* mutex) {
    /* This callback returns nothing, so it cannot report a failure; the lock and unlock callbacks
       test the pointer instead. */
    if(mutex) mutex->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
}

static void tls_mutex_free(mbedtls_threading_mutex_t* mutex) {
    /* The pointer is cleared after the free, so freeing the same mutex twice does nothing the
       second time. */
    if(mutex == NULL || mutex->lock == NULL) return;
    kelo_mutex_free(mutex->lock);
    mutex->lock = NULL;
}

static int tls_mutex_lock(mbedtls_threading_mutex_t* mutex) {
    /* A mutex that was never set up, or is already freed, gives an error code instead of reaching
       the kernel. */
    if(mutex == NULL || mutex->lock == NULL) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    return kelo_mutex_acquire(mutex->lock, KeloWaitForever) == KeloStatusOk ? 0 : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

static int tls_mutex_unlock(mbedtls_threading_mutex_t* mutex) {
    if(mutex == NULL || mutex->lock == NULL) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    return kelo_mutex_release(mutex->lock) == KeloStatusOk ? 0 : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}

void net_glue_tls_threading_init(void) {
    mbedtls_threading_set_alt(tls_mutex_init, tls_mutex_free, tls_mutex_lock, tls_mutex_unlock);
}

/* --- Log ----------------------------------------------------------------------------------------------- */

void mg_log_prefix(int level, const char* file, int line, const char* function) {
    (void)file;
    static const char* const colours[] = {"\x1b[0m", "\x1b[0;31m", "\x1b[0;32m", "\x1b[0;34m", "\x1b[0;35m"};
    static const char* const letters[] = {" ", "E", "I", "D", "T"};
    /* The level indexes both tables, and slot 0, plain and blank, takes any level outside Error to
       Verbose. Level 2 gives green and "I"; level 7 gives slot 0. */
    size_t index = (level >= MG_LL_ERROR && level <= MG_LL_VERBOSE) ? (size_t)level : 0;
    KeloString* text = kelo_string_alloc();
    kelo_string_printf(text, "%lu %s[%s][%s] \x1b[0m", (unsigned long)kelo_get_tick(), colours[index], letters[index],
                       "Mongoose");
    /* No line end is added here: the prefix and the message are written separately, and mg_log
       closes the line. */
    kelo_string_cat_printf(text, "%s:%u ", function, (unsigned)line);
    kelo_log_puts(kelo_string_get_cstr(text));
    kelo_string_free(text);
}

void mg_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    /* The text is formatted into an allocated string, so its length is not bound by a fixed
       buffer. */
    KeloString* text = kelo_string_alloc_vprintf(format, ap);
    va_end(ap);
    kelo_string_cat_str(text, "\r\n");
    kelo_log_puts(kelo_string_get_cstr(text));
    kelo_string_free(text);
}

void mg_init_early(void) {
    mg_log_level = MG_LL_INFO;
    net_glue_tls_threading_init();
}
