/*
 * Reads and writes tar archives, ustar with GNU long names, through the stream callbacks given to
 * mtar_init. When reading, mtar_foreach walks the archive from its start and hands each header to
 * a callback, which may fetch the data with mtar_read_data before the walk skips to the next
 * entry. When writing, the order is a header, exactly the announced data, mtar_end_data for the
 * padding, and mtar_finalize after the last entry. Both directions share pos, the stream offset,
 * data_remaining and data_end for the current entry, and record as a scratch buffer.
 */
#include "mtar.h"

#include <stdio.h>
#include <string.h>

/* The ustar header record. */
typedef struct {
    /* The order and widths are the format on the medium. Text that fills its field has no
       terminating NUL, so these members must not be read as C strings. */
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
} mtar_raw_header_t;

/* Records are cast to this struct and written from it directly, so any padding or changed width
   would break the format. */
_Static_assert(sizeof(mtar_raw_header_t) == MTAR_RECORD_SIZE, "a header is one record");

#define MTAR_GNU_LONGNAME 'L'
#define MTAR_GNU_LONGLINK 'K'
#define MTAR_PAX_EXTENDED 'x'
#define MTAR_PAX_GLOBAL 'g'
#define MTAR_LONGLINK_NAME "././@LongLink"

const char* mtar_strerror(int err) {
    switch(err) {
    case MTAR_ESUCCESS:
        return "success";
    case MTAR_EOPENFAIL:
        return "could not open";
    case MTAR_EREADFAIL:
        return "could not read";
    case MTAR_EWRITEFAIL:
        return "could not write";
    case MTAR_ESEEKFAIL:
        return "could not seek";
    case MTAR_EBADCHKSUM:
        return "bad checksum";
    case MTAR_ENULLRECORD:
        return "null record";
    case MTAR_ENOTFOUND:
        return "file not found";
    case MTAR_EBADMAGIC:
        return "not a ustar or GNU header";
    case MTAR_ENAMETOOLONG:
        return "name too long";
    case MTAR_EUNSUPPORTED:
        return "pax records are not supported";
    case MTAR_ETOOMUCHDATA:
        return "more data than the header announced";
    case MTAR_ESHORTDATA:
        return "less data than the header announced";
    default:
        return "failure";
    }
}

/* pos starts at 0, so the stream must stand at its beginning. ops is kept as a pointer and must
   outlive the archive. */
void mtar_init(mtar_t* tar, mtar_access_t access, const mtar_ops_t* ops, void* stream) {
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    tar->open = true;
}

bool mtar_is_open(const mtar_t* tar) {
    return tar->open;
}

/* The handle counts as closed even if the callback fails, and a second call does nothing. The end
   records are not written here; that is mtar_finalize's work. */
int mtar_close(mtar_t* tar) {
    int err = MTAR_ESUCCESS;
    if(tar->open && tar->ops->close) err = tar->ops->close(tar->stream);
    tar->open = false;
    return err;
}

/* 0 stays 0, 1 and 512 give 512, and 513 gives 1024. */
static uint64_t mtar_round_up(uint64_t n) {
    return (n + MTAR_RECORD_SIZE - 1) / MTAR_RECORD_SIZE * MTAR_RECORD_SIZE;
}

static int mtar_read_raw(mtar_t* tar, void* data, unsigned size) {
    int got = tar->ops->read(tar->stream, data, size);
    /* A short read is a failure too. pos moves only after a full transfer, so it does not tell how
       far a failed one got. */
    if(got != (int)size) return got < 0 ? got : MTAR_EREADFAIL;
    tar->pos += size;
    return MTAR_ESUCCESS;
}

static int mtar_write_raw(mtar_t* tar, const void* data, unsigned size) {
    /* A stream for reading can leave the write callback NULL. */
    if(!tar->ops->write) return MTAR_EWRITEFAIL;
    int put = tar->ops->write(tar->stream, data, size);
    if(put != (int)size) return put < 0 ? put : MTAR_EWRITEFAIL;
    tar->pos += size;
    return MTAR_ESUCCESS;
}

static int mtar_seek_to(mtar_t* tar, uint64_t offset) {
    /* No callback is made when the stream is already there, as after an entry without data or
       padding. */
    if(offset == tar->pos) return MTAR_ESUCCESS;
    if(offset < tar->pos && offset != 0) return MTAR_ESEEKFAIL; /* forward only, or a restart */
    int err = tar->ops->seek(tar->stream, offset);
    if(err < 0) return err;
    tar->pos = offset;
    return MTAR_ESUCCESS;
}

/* ---- numbers ---- */

/* An octal field (NUL or space terminated, leading spaces allowed) or a GNU base-256 one. */
static bool mtar_parse_number(const char* field, size_t size, uint64_t* out) {
    const uint8_t* bytes = (const uint8_t*)field;
    uint64_t value = 0;
    if(bytes[0] & 0x80) {
        if(bytes[0] != 0x80) return false; /* negative, or beyond 64 bits */
        for(size_t i = 1; i < size; i++) {
            /* Tested before the shift, so that no set bit is lost; longer fields pass as long as
               their upper bytes are zero. */
            if(value >> 56) return false;
            value = (value << 8) | bytes[i];
        }
        *out = value;
        return true;
    }
    size_t i = 0;
    while(i < size && bytes[i] == ' ') i++;
    bool digits = false;
    for(; i < size && bytes[i] >= '0' && bytes[i] <= '7'; i++) {
        /* Any of the top three bits set would be pushed out by the multiplication by 8. */
        if(value >> 61) return false;
        value = value * 8 + (bytes[i] - '0');
        digits = true;
    }
    if(i < size && bytes[i] != '\0' && bytes[i] != ' ') return false;
    *out = value;
    /* A blank field has no digits and fails. The caller decides what that means: a bad size ends
       the reading, a bad mode or time becomes 0. */
    return digits;
}

/* Octal with a terminating NUL when it fits, else GNU base-256 (sizes above 8 GiB). */
static void mtar_put_number(char* field, size_t size, uint64_t value) {
    char text[24];
    /* The text is exactly size - 1 long when the value fits: 0644 in an 8-byte field gives
       "0000644" and the NUL. A larger value gives a longer text and takes the base-256 form. */
    int length = snprintf(text, sizeof(text), "%0*llo", (int)(size - 1), (unsigned long long)value);
    if(length == (int)(size - 1)) {
        memcpy(field, text, size);
        return;
    }
    memset(field, 0, size);
    field[0] = (char)0x80;
    /* Fills from the last byte backwards, giving big-endian order; i > 0 protects the marker in
       the first byte. */
    for(size_t i = size - 1; i > 0 && value; i--, value >>= 8) field[i] = (char)(value & 0xFF);
}

static unsigned mtar_checksum(const mtar_raw_header_t* raw, bool signed_bytes) {
    const uint8_t* bytes = (const uint8_t*)raw;
    unsigned sum = 0;
    for(size_t i = 0; i < sizeof(*raw); i++) {
        /* The checksum field itself counts as eight spaces, since its value is not known while the
           sum is being made. */
        bool in_field = i >= offsetof(mtar_raw_header_t, checksum) &&
                        i < offsetof(mtar_raw_header_t, checksum) + sizeof(raw->checksum);
        int byte = in_field ? ' ' : (signed_bytes ? (int)(int8_t)bytes[i] : (int)bytes[i]);
        sum += (unsigned)byte;
    }
    return sum;
}

/* ---- reading ---- */

static bool mtar_record_is_zero(const uint8_t* record) {
    for(size_t i = 0; i < MTAR_RECORD_SIZE; i++) {
        if(record[i]) return false;
    }
    return true;
}

/* The bounded text of a field that may fill it without a terminator. */
static size_t mtar_field_length(const char* field, size_t size) {
    size_t n = 0;
    while(n < size && field[n]) n++;
    return n;
}

static int mtar_check_header(const mtar_raw_header_t* raw) {
    uint64_t stored = 0;
    if(!mtar_parse_number(raw->checksum, sizeof(raw->checksum), &stored)) return MTAR_EBADCHKSUM;
    /* Some old tar programs summed the bytes as signed char, so either sum is accepted. They
       differ only when a header holds bytes above 127. */
    if(stored != mtar_checksum(raw, false) && stored != mtar_checksum(raw, true)) return MTAR_EBADCHKSUM;
    static const char ustar[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
    static const char gnu[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
    /* Compares eight bytes, that is magic and the version field behind it together. */
    if(memcmp(raw->magic, ustar, 8) != 0 && memcmp(raw->magic, gnu, 8) != 0) return MTAR_EBADMAGIC;
    return MTAR_ESUCCESS;
}

/* Reads the data of a GNU long-name record into name. */
static int mtar_read_long_name(mtar_t* tar, uint64_t size, char* name) {
    if(size == 0 || size > MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
    /* Whole records are read, so the padding is consumed and the stream ends at the next header.
       For size 600 the copies are 512 and 88 bytes. */
    for(uint64_t done = 0; done < size; done += MTAR_RECORD_SIZE) {
        int err = mtar_read_raw(tar, tar->record, MTAR_RECORD_SIZE);
        if(err) return err;
        memcpy(name + done, tar->record, size - done < MTAR_RECORD_SIZE ? size - done : MTAR_RECORD_SIZE);
    }
    /* The announced size includes the NUL, but a record without one must still give a terminated
       string. */
    name[size - 1] = '\0';
    return MTAR_ESUCCESS;
}

/* The next entry's header into tar->header, with its long name if one came before it. */
static int mtar_read_header(mtar_t* tar) {
    char long_name[MTAR_NAME_MAX];
    bool have_long_name = false;
    /* Long-name and long-link records come before the header they belong to, so the loop goes on
       until it meets a real entry. */
    while(true) {
        int err = mtar_read_raw(tar, tar->record, MTAR_RECORD_SIZE);
        if(err) return err;
        /* Must come before the header check, where a zero record would fail as a bad checksum. */
        if(mtar_record_is_zero(tar->record)) return MTAR_ENULLRECORD;
        const mtar_raw_header_t* raw = (const mtar_raw_header_t*)tar->record;
        err = mtar_check_header(raw);
        if(err) return err;
        uint64_t size = 0;
        if(!mtar_parse_number(raw->size, sizeof(raw->size), &size)) return MTAR_EBADCHKSUM;
        /* Old archives mark a regular file with a NUL type. */
        char type = raw->type ? raw->type : MTAR_TREG;

        /* Pax records can replace the name or size of the entries after them, so skipping them
           could give wrong entries. */
        if(type == MTAR_PAX_EXTENDED || type == MTAR_PAX_GLOBAL) return MTAR_EUNSUPPORTED;
        if(type == MTAR_GNU_LONGNAME) {
            err = mtar_read_long_name(tar, size, long_name);
            if(err) return err;
            have_long_name = true;
            continue;
        }
        if(type == MTAR_GNU_LONGLINK) {
            /* Link targets are not extracted: skip the record's data. */
            err = mtar_seek_to(tar, tar->pos + mtar_round_up(size));
            if(err) return err;
            continue;
        }

        mtar_header_t* header = &tar->header;
        memset(header, 0, sizeof(*header));
        if(have_long_name) {
            memcpy(header->name, long_name, sizeof(header->name));
        } else {
            size_t prefix = mtar_field_length(raw->prefix, sizeof(raw->prefix));
            size_t name = mtar_field_length(raw->name, sizeof(raw->name));
            /* The GNU header has no prefix field: its bytes there are times or zeros. */
            bool ustar = raw->magic[5] == '\0';
            if(!ustar) prefix = 0;
            size_t at = 0;
            if(prefix) {
                /* Prefix "a/b" and name "c" give "a/b/c"; the slash between them is not stored.
                   With both fields full, this needs 155 + 1 + 100 bytes and the NUL in
                   header->name. */
                memcpy(header->name, raw->prefix, prefix);
                header->name[prefix] = '/';
                at = prefix + 1;
            }
            memcpy(header->name + at, raw->name, name);
            header->name[at + name] = '\0';
        }
        uint64_t number = 0;
        header->mode = mtar_parse_number(raw->mode, sizeof(raw->mode), &number) ? (uint32_t)number : 0;
        header->mtime = mtar_parse_number(raw->mtime, sizeof(raw->mtime), &number) ? number : 0;
        header->type = type;
        header->size = size;
        tar->data_remaining = size;
        /* pos is just behind the header here. A header at 0 with size 700 gives pos 512 and
           data_end 512 + 1024 = 1536. */
        tar->data_end = tar->pos + mtar_round_up(size);
        return MTAR_ESUCCESS;
    }
}

int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* param) {
    if(!tar->open || tar->access != MTAR_READ) return MTAR_EFAILURE;
    int err = mtar_seek_to(tar, 0);
    if(err) return err;
    while(true) {
        err = mtar_read_header(tar);
        /* The first zero record is the normal end. An archive that stops without one ends in a
           read error instead. */
        if(err == MTAR_ENULLRECORD) return MTAR_ESUCCESS;
        if(err) return err;
        /* The callback may read all, some or none of the data. A nonzero result stops the walk and
           is returned as it is. */
        int result = cb(tar, &tar->header, param);
        if(result) return result;
        /* Counted from the entry's start, not from where the callback stopped, so it also covers
           unread data and the padding. */
        err = mtar_seek_to(tar, tar->data_end);
        if(err) return err;
        tar->data_remaining = 0;
    }
}

int mtar_read_data(mtar_t* tar, void* data, unsigned size) {
    if(tar->data_remaining == 0) return 0;
    /* Keeps a large request out of the padding and the next header. The caller sees a shorter
       count, then 0 at the end. */
    if(size > tar->data_remaining) size = (unsigned)tar->data_remaining;
    if(size > INT32_MAX) size = INT32_MAX;
    int err = mtar_read_raw(tar, data, size);
    if(err) return err;
    tar->data_remaining -= size;
    return (int)size;
}

bool mtar_eof_data(const mtar_t* tar) {
    return tar->data_remaining == 0;
}

/* ---- writing ---- */

static void mtar_fill_header(mtar_raw_header_t* raw, uint64_t size, uint64_t mtime, uint32_t mode, char type) {
    /* Leaves the name and the checksum out: the caller sets the name, and mtar_write_record adds
       the checksum once all else is in place. */
    mtar_put_number(raw->mode, sizeof(raw->mode), mode);
    mtar_put_number(raw->uid, sizeof(raw->uid), 0);
    mtar_put_number(raw->gid, sizeof(raw->gid), 0);
    mtar_put_number(raw->size, sizeof(raw->size), size);
    mtar_put_number(raw->mtime, sizeof(raw->mtime), mtime);
    raw->type = type;
    memcpy(raw->magic, "ustar", 6);
    memcpy(raw->version, "00", 2);
    mtar_put_number(raw->devmajor, sizeof(raw->devmajor), 0);
    mtar_put_number(raw->devminor, sizeof(raw->devminor), 0);
}

static int mtar_write_record(mtar_t* tar, mtar_raw_header_t* raw) {
    /* Six digits and a NUL, then a space, as tar expects. Six are enough, as 512 bytes of 255 sum
       to 130560, octal 377000. */
    snprintf(raw->checksum, sizeof(raw->checksum), "%06o", mtar_checksum(raw, false));
    raw->checksum[7] = ' ';
    return mtar_write_raw(tar, raw, sizeof(*raw));
}

/* Puts name into the name and prefix fields; false when no split at a "/" fits them. */
static bool mtar_split_name(mtar_raw_header_t* raw, const char* name, size_t length) {
    /* A name of exactly 100 bytes fills the field without a NUL. */
    if(length <= sizeof(raw->name)) {
        memcpy(raw->name, name, length);
        return true;
    }
    /* Goes from the last slash to the left, so the part for the name field grows; once it is over
       100 bytes, no earlier slash can help. A 120-byte name with a slash at index 30 gives a
       prefix of 30 and a name of 89. */
    for(size_t slash = length; slash-- > 0;) {
        if(name[slash] != '/') continue;
        size_t rest = length - slash - 1;
        if(rest > sizeof(raw->name)) return false;
        /* A prefix that is too long may still fit at an earlier slash. A slash at either end would
           leave one part empty; a directory's closing slash is such a case. */
        if(slash > sizeof(raw->prefix) || slash == 0 || rest == 0) continue;
        memcpy(raw->prefix, name, slash);
        memcpy(raw->name, name + slash + 1, rest);
        return true;
    }
    return false;
}

static int mtar_write_header(mtar_t* tar, const char* name, uint64_t size, uint64_t mtime, uint32_t mode, char type) {
    if(!tar->open || tar->access != MTAR_WRITE) return MTAR_EFAILURE;
    /* A new header in the middle of an entry's data would be read back as part of that data. */
    if(tar->data_remaining) return MTAR_ESHORTDATA;
    size_t length = strlen(name);
    if(length == 0 || length >= MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;

    mtar_raw_header_t raw;
    memset(&raw, 0, sizeof(raw));
    if(!mtar_split_name(&raw, name, length)) {
        /* A GNU long-name record first; the header keeps the name's first 100 bytes. */
        mtar_raw_header_t link;
        memset(&link, 0, sizeof(link));
        memcpy(link.name, MTAR_LONGLINK_NAME, sizeof(MTAR_LONGLINK_NAME));
        mtar_fill_header(&link, length + 1, 0, 0644, MTAR_GNU_LONGNAME);
        int err = mtar_write_record(tar, &link);
        if(err) return err;
        /* The NUL is part of the data: a 600-byte name takes 601 bytes in two records, 512 and 89,
           and the rest of the second is zero. */
        for(size_t done = 0; done < length + 1; done += MTAR_RECORD_SIZE) {
            memset(tar->record, 0, sizeof(tar->record));
            size_t take = length + 1 - done < MTAR_RECORD_SIZE ? length + 1 - done : MTAR_RECORD_SIZE;
            memcpy(tar->record, name + done, take);
            err = mtar_write_raw(tar, tar->record, MTAR_RECORD_SIZE);
            if(err) return err;
        }
        memcpy(raw.name, name, sizeof(raw.name));
    }
    mtar_fill_header(&raw, size, mtime, mode, type);
    int err = mtar_write_record(tar, &raw);
    if(err) return err;
    tar->data_remaining = size;
    tar->data_end = tar->pos + mtar_round_up(size);
    return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size, uint64_t mtime) {
    return mtar_write_header(tar, name, size, mtime, 0644, MTAR_TREG);
}

int mtar_write_dir_header(mtar_t* tar, const char* name, uint64_t mtime) {
    /* Directories end in "/" in the archive, as tar tools write them. */
    char dir[MTAR_NAME_MAX];
    size_t length = strlen(name);
    /* Leaves room for the added slash and the NUL. */
    if(length == 0 || length + 2 > sizeof(dir)) return MTAR_ENAMETOOLONG;
    memcpy(dir, name, length);
    if(dir[length - 1] != '/') dir[length++] = '/';
    dir[length] = '\0';
    return mtar_write_header(tar, dir, 0, mtime, 0755, MTAR_TDIR);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
    if(!tar->open || tar->access != MTAR_WRITE) return MTAR_EFAILURE;
    /* The whole call is refused before anything is written, so the archive still matches its
       header. */
    if(size > tar->data_remaining) return MTAR_ETOOMUCHDATA;
    if(size > INT32_MAX) return MTAR_ETOOMUCHDATA;
    int err = mtar_write_raw(tar, data, size);
    if(err) return err;
    tar->data_remaining -= size;
    return (int)size;
}

int mtar_end_data(mtar_t* tar) {
    if(!tar->open || tar->access != MTAR_WRITE) return MTAR_EFAILURE;
    if(tar->data_remaining) return MTAR_ESHORTDATA;
    memset(tar->record, 0, sizeof(tar->record));
    /* Headers start on record boundaries. With the header at 0 and 700 bytes of data, pos is 1212
       and data_end 1536, so 324 zeros follow; this is always less than the one record cleared
       above. */
    uint64_t pad = tar->data_end - tar->pos;
    return pad ? mtar_write_raw(tar, tar->record, (unsigned)pad) : MTAR_ESUCCESS;
}

int mtar_finalize(mtar_t* tar) {
    if(!tar->open || tar->access != MTAR_WRITE) return MTAR_EFAILURE;
    if(tar->data_remaining) return MTAR_ESHORTDATA;
    memset(tar->record, 0, sizeof(tar->record));
    /* Two zero records mark the end of a tar archive. The stream stays open until mtar_close. */
    for(int i = 0; i < 2; i++) {
        int err = mtar_write_raw(tar, tar->record, MTAR_RECORD_SIZE);
        if(err) return err;
    }
    return MTAR_ESUCCESS;
}
