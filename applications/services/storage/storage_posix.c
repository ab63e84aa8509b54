/* The C library's low-level file calls over the storage service, and standard C streams over them.
 *
 * Descriptors are the lowest free numbers from 0; each owns its File handle. Code of dependencies that
 * reads files through fopen gets its calls routed here by the link (see storage_posix.h). The table
 * has no lock: one thread at a time uses the layer. */
#define _GNU_SOURCE
#include "storage_posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "storage_i.h"

#define TAG "StoragePosix"
#define STORAGE_POSIX_DESCRIPTORS_MAX 65535u

typedef struct {
    uint16_t fd;
    File* file;
} StoragePosixEntry;

/* The descriptor-to-handle map, kept sorted by descriptor. */
typedef struct {
    Storage* storage;
    StoragePosixEntry* files;
    size_t count;
    size_t capacity;
} StoragePosix;

static StoragePosix* storage_posix = NULL;

void storage_posix_api_init(Storage* storage) {
    kelo_check(storage);
    kelo_check(!storage_posix);
    storage_posix = malloc(sizeof(StoragePosix));
    storage_posix->storage = storage;
}

static StoragePosix* storage_posix_get(void) {
    kelo_check(storage_posix);
    return storage_posix;
}

static size_t storage_posix_index(int fd) {
    StoragePosix* posix = storage_posix_get();
    for(size_t i = 0; i < posix->count; i++) {
        if(posix->files[i].fd == fd) return i;
    }
    kelo_crash("unknown file descriptor");
}

static File* storage_posix_file(int fd) {
    return storage_posix_get()->files[storage_posix_index(fd)].file;
}

/* The first number that is not the next key, walking the keys in order. */
static int storage_posix_add(File* file) {
    StoragePosix* posix = storage_posix_get();
    kelo_check(posix->count < STORAGE_POSIX_DESCRIPTORS_MAX);
    size_t at = 0;
    while(at < posix->count && posix->files[at].fd == at) at++;
    if(posix->count == posix->capacity) {
        posix->capacity = posix->capacity ? posix->capacity * 2 : 4;
        posix->files = realloc(posix->files, posix->capacity * sizeof(StoragePosixEntry));
    }
    memmove(&posix->files[at + 1], &posix->files[at], (posix->count - at) * sizeof(StoragePosixEntry));
    posix->files[at] = (StoragePosixEntry){.fd = (uint16_t)at, .file = file};
    posix->count++;
    return (int)at;
}

/* POSIX meanings: create makes a missing file, truncate empties an existing one, exclusive refuses
 * an existing one, append starts at the end. */
static FS_OpenMode storage_posix_open_mode(int oflag) {
    if(oflag & O_CREAT) {
        if(oflag & O_EXCL) return FSOM_CREATE_NEW;
        if(oflag & O_TRUNC) return FSOM_CREATE_ALWAYS;
        if(oflag & O_APPEND) return FSOM_OPEN_APPEND;
        return FSOM_OPEN_ALWAYS;
    }
    return FSOM_OPEN_EXISTING;
}

int _open(const char* filename, int oflag) {
    kelo_check(filename);
    StoragePosix* posix = storage_posix_get();
    const int access = oflag & O_ACCMODE;
    const FS_AccessMode access_mode = access == O_WRONLY ? FSAM_WRITE : access == O_RDWR ? FSAM_READ_WRITE : FSAM_READ;
    const FS_OpenMode open_mode = storage_posix_open_mode(oflag);
    File* file = storage_file_alloc(posix->storage);
    bool opened = storage_file_open(file, filename, access_mode, open_mode);
    /* Truncation or appending on a file that had to exist already. */
    if(opened && !(oflag & O_CREAT) && (access_mode & FSAM_WRITE)) {
        if(oflag & O_TRUNC) opened = storage_file_truncate(file);
        if(opened && (oflag & O_APPEND)) opened = storage_file_seek(file, (uint32_t)storage_file_size(file), true);
    }
    if(!opened) {
        kelo_log_print_format(KeloLogLevelTrace, TAG,
                              "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", filename,
                              oflag, (int)access_mode, (int)open_mode, (int)storage_file_get_error(file));
        storage_file_free(file);
        return -1;
    }
    int fd = storage_posix_add(file);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Opened file %s, file %p", filename, (void*)file);
    return fd;
}

int _close(int fd) {
    StoragePosix* posix = storage_posix_get();
    size_t index = storage_posix_index(fd);
    File* file = posix->files[index].file;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "close %p", (void*)file);
    storage_file_free(file);
    memmove(&posix->files[index], &posix->files[index + 1], (posix->count - index - 1) * sizeof(StoragePosixEntry));
    posix->count--;
    return 0;
}

ssize_t _read(int fd, void* buf, size_t count) {
    File* file = storage_posix_file(fd);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "read %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_read(file, buf, count);
}

ssize_t _write(int fd, const void* buf, size_t count) {
    File* file = storage_posix_file(fd);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "write %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_write(file, buf, count);
}

/* A target before the start is refused (SEEK_END clamps to the start, as it always did), and so is one
 * beyond what a seek request carries; the answer is the position the file really has afterwards. */
off_t _lseek(int fd, off_t pos, int whence) {
    File* file = storage_posix_file(fd);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "lseek %p, pos %d, whence %d", (void*)file, (int)pos, whence);
    const int64_t current = (int64_t)storage_file_tell(file);
    const int64_t size = (int64_t)storage_file_size(file);
    int64_t target;
    switch(whence) {
    case SEEK_SET:
        target = pos;
        break;
    case SEEK_CUR:
        target = current + pos;
        break;
    case SEEK_END:
        target = size + pos < 0 ? 0 : size + pos;
        break;
    default:
        return -1;
    }
    if(target < 0 || target > (int64_t)UINT32_MAX) return -1;
    if(!storage_file_seek(file, (uint32_t)target, true)) return -1;
    return (off_t)storage_file_tell(file);
}

int _fstat(int fd, struct stat* buf) {
    kelo_check(buf);
    File* file = storage_posix_file(fd);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "fstat %p", (void*)file);
    memset(buf, 0, sizeof(struct stat));
    buf->st_mode = S_IFREG;
    buf->st_size = (off_t)storage_file_size(file);
    return 0;
}

int _isatty(int fd) {
    (void)fd;
    return 0;
}

/* Standard C streams over the descriptors. */

static ssize_t storage_posix_cookie_read(void* cookie, char* buf, size_t size) {
    return _read((int)(intptr_t)cookie, buf, size);
}

static ssize_t storage_posix_cookie_write(void* cookie, const char* buf, size_t size) {
    ssize_t written = _write((int)(intptr_t)cookie, buf, size);
    /* The C library treats 0 as an error only when something was asked for. */
    return written == (ssize_t)size ? written : -1;
}

static int storage_posix_cookie_seek(void* cookie, off64_t* pos, int whence) {
    if(*pos < INT32_MIN || *pos > UINT32_MAX) return -1;
    off_t result = _lseek((int)(intptr_t)cookie, (off_t)*pos, whence);
    if(result < 0) return -1;
    *pos = result;
    return 0;
}

static int storage_posix_cookie_close(void* cookie) {
    return _close((int)(intptr_t)cookie);
}

/* The open flags of a C stream mode ("r", "w+", "ab", "wx", ...); -1 for a mode that is none. */
static int storage_posix_mode_flags(const char* mode) {
    int flags;
    switch(mode[0]) {
    case 'r':
        flags = 0;
        break;
    case 'w':
        flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    bool update = false;
    for(const char* m = mode + 1; *m; m++) {
        if(*m == '+') update = true;
        if(*m == 'x') flags |= O_EXCL;
    }
    if(update) return flags | O_RDWR;
    return flags | (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

FILE* storage_posix_fopen(const char* path, const char* mode) {
    kelo_check(path);
    kelo_check(mode);
    int flags = storage_posix_mode_flags(mode);
    if(flags < 0) return NULL;
    int fd = _open(path, flags);
    if(fd < 0) return NULL;
    static const cookie_io_functions_t functions = {
        .read = storage_posix_cookie_read,
        .write = storage_posix_cookie_write,
        .seek = storage_posix_cookie_seek,
        .close = storage_posix_cookie_close,
    };
    FILE* stream = fopencookie((void*)(intptr_t)fd, mode, functions);
    if(!stream) _close(fd);
    return stream;
}

FILE* __wrap_fopen(const char* path, const char* mode) {
    return storage_posix_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
    return storage_posix_fopen(path, mode);
}
