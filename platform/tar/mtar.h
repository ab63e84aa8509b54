/*
 * Tar records: the header and block layer under the firmware's tar archives.
 *
 * Stands in for the small tar library the firmware's archive module calls. The caller supplies a table
 * of operations over its byte source or sink (a file, or a decompressing stream); this layer reads and
 * writes 512-byte records through it.
 *
 * Reading goes strictly forward (a compressed source cannot seek back): mtar_foreach starts with a
 * seek to 0 (a compressed source restarts) and afterwards only seeks forward. Every header's checksum
 * is verified and its magic must be POSIX ustar ("ustar\0" "00") or GNU ("ustar  \0"). Names are the
 * ustar prefix and name joined with "/", or the text of a GNU long-name record ('L') before the
 * header; every copy is bounded by MTAR_NAME_MAX, and a longer name fails the walk. Extended pax
 * records ('x', 'g') are not read: they fail the walk with MTAR_EUNSUPPORTED rather than extracting
 * with the wrong names. Sizes are 64-bit (octal, or GNU base-256).
 *
 * Writing makes ustar headers with the real size and time, mode 0644 for files and 0755 for
 * directories; a name longer than the name field is split into prefix and name at a "/", else written
 * with a GNU long-name record. An entry takes exactly the size its header announced: more data is
 * refused and mtar_end_data fails while data is missing.
 *
 * A handle belongs to one thread. Results: 0 (MTAR_ESUCCESS) or a negative error.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MTAR_RECORD_SIZE 512u
/* Longest entry name with its terminator. */
#define MTAR_NAME_MAX 512u

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7, /* the end-of-archive record */
    MTAR_ENOTFOUND = -8,
    MTAR_EBADMAGIC = -9,
    MTAR_ENAMETOOLONG = -10,
    MTAR_EUNSUPPORTED = -11, /* a pax record */
    MTAR_ETOOMUCHDATA = -12, /* data beyond the announced size */
    MTAR_ESHORTDATA = -13,   /* an entry ended before its announced size */
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

typedef enum {
    MTAR_READ = 0,
    MTAR_WRITE = 1,
} mtar_access_t;

typedef struct {
    /* Each returns the size on success or a negative error. seek is absolute from the start. */
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, uint64_t offset);
    int (*close)(void* stream);
} mtar_ops_t;

typedef struct {
    char name[MTAR_NAME_MAX];
    uint64_t size;
    uint64_t mtime;
    uint32_t mode;
    char type; /* MTAR_T*; an old '\0' regular file reads as MTAR_TREG */
} mtar_header_t;

typedef struct mtar_t mtar_t;
struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    bool open;
    mtar_access_t access;
    uint64_t pos;            /* bytes read or written through the table */
    uint64_t data_remaining; /* of the current entry */
    uint64_t data_end;       /* position after the current entry's padded data */
    mtar_header_t header;
    uint8_t record[MTAR_RECORD_SIZE];
};

typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* param);

const char* mtar_strerror(int err);

void mtar_init(mtar_t* tar, mtar_access_t access, const mtar_ops_t* ops, void* stream);
bool mtar_is_open(const mtar_t* tar);
/* Calls the table's close (if open); the handle is closed afterwards in any case. */
int mtar_close(mtar_t* tar);

/* Calls cb with every entry from the start; stops at and returns the first non-zero result (the
 * callback's or an error of the archive); 0 after the end-of-archive record. A source that ends
 * before that record fails with MTAR_EREADFAIL. */
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* param);
/* The current entry's data: bytes read (at most size), 0 at its end, or a negative error. */
int mtar_read_data(mtar_t* tar, void* data, unsigned size);
bool mtar_eof_data(const mtar_t* tar);

int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size, uint64_t mtime);
int mtar_write_dir_header(mtar_t* tar, const char* name, uint64_t mtime);
/* Bytes written or a negative error. */
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
/* Pads the entry to the record boundary; MTAR_ESHORTDATA while announced data is missing. */
int mtar_end_data(mtar_t* tar);
/* The two end-of-archive records. */
int mtar_finalize(mtar_t* tar);

#ifdef __cplusplus
}
#endif
