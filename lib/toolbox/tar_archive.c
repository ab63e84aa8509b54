/*
 * Reads and writes tar archives on storage through mtar, with optional gzip or heatshrink
 * decompression when reading. Opening picks a table of stream operations: one works directly on
 * the file, the other pulls file bytes through a decoder, and the unpacking code above them is the
 * same for both. Unpacking visits the entries in turn, cleans and filters each name, then creates
 * directories or copies data in pieces. Packing needs a strict order: a file header, exactly the
 * announced number of data bytes, the end of that member, and after the last member the end of the
 * archive. The archive object owns a single file handle, so it serves one open archive at a time.
 */
#include "tar_archive.h"

#include <mtar.h>
#include <stdlib.h>
#include <string.h>

#include "compress.h"
#include "dir_walk.h"
#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "path.h"

#define TAG "TarArch"

#define TAR_PIECE 16384u
#define TAR_OPEN_ATTEMPTS 10
/* The sleep follows each failed attempt, the last included, so a file that stays busy costs about
   250 ms. */
#define TAR_OPEN_RETRY_MS 25u
#define TAR_HEATSHRINK_INPUT_BUFFER 16384u

#define GZIP_MAGIC "\x1f\x8b\x08"
/* An octal escape takes at most three digits, so this is "ustar", a NUL and the characters "00":
   eight bytes. It needs memcmp, since a string comparison would stop at the NUL. */
#define USTAR_MAGIC "ustar\00000"
#define USTAR_MAGIC_OFFSET 257u

struct TarArchive {
    Storage* storage;
    /* Allocated and freed with the archive; closing the tar only closes this handle. */
    File* stream;
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

/* The stream behind compress_ops. It borrows the archive's file and owns the decoder; header_skip
   is the file offset where the decoder's input begins. */
typedef struct {
    File* stream;
    CompressStreamDecoder* decoder;
    size_t header_skip;
} CompressStream;

/* ---- operation tables ---- */

static int filesystem_read(void* stream, void* data, unsigned size) {
    /* All or nothing: a short read, as in a truncated archive, becomes an error instead of a
       smaller count. */
    return storage_file_read(stream, data, size) == size ? (int)size : MTAR_EREADFAIL;
}

static int filesystem_write(void* stream, const void* data, unsigned size) {
    return storage_file_write(stream, data, size) == size ? (int)size : MTAR_EWRITEFAIL;
}

static int filesystem_seek(void* stream, uint64_t offset) {
    /* Storage offsets have 32 bits. Without this test an offset of 4 GiB + 512 would be cut to 512
       and the seek would land on the wrong record. */
    if(offset > UINT32_MAX) return MTAR_ESEEKFAIL;
    return storage_file_seek(stream, (uint32_t)offset, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int filesystem_close(void* stream) {
    if(stream) storage_file_close(stream);
    return MTAR_ESUCCESS;
}

static const mtar_ops_t filesystem_ops = {
    .read = filesystem_read,
    .write = filesystem_write,
    .seek = filesystem_seek,
    .close = filesystem_close,
};

static int compress_read(void* stream, void* data, unsigned size) {
    CompressStream* compressed = stream;
    return compress_stream_decoder_read(compressed->decoder, data, size) ? (int)size : MTAR_EREADFAIL;
}

static int compress_seek(void* stream, uint64_t offset) {
    CompressStream* compressed = stream;
    /* Offsets here count decompressed bytes. Going back to 0 takes two steps that belong together:
       the file returns to the start of the compressed data, and the decoder drops its state.
       Either one alone would leave them out of step. */
    if(offset == 0) {
        if(!storage_file_seek(compressed->stream, (uint32_t)compressed->header_skip, true)) return MTAR_ESEEKFAIL;
        return compress_stream_decoder_reset(compressed->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    /* Other seeks go forward only. With the decoder at 1024, a seek to 512 fails, while one to
       2048 is passed on. */
    if(offset > SIZE_MAX || offset < compress_stream_decoder_tell(compressed->decoder)) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(compressed->decoder, (size_t)offset) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int compress_close(void* stream) {
    CompressStream* compressed = stream;
    /* The decoder goes before its source file is closed. The wrapper came from
       tar_archive_open_compressed and ends here; the File itself stays with the archive. */
    compress_stream_decoder_free(compressed->decoder);
    storage_file_close(compressed->stream);
    free(compressed);
    return MTAR_ESUCCESS;
}

static const mtar_ops_t compress_ops = {
    .read = compress_read,
    .write = NULL,
    .seek = compress_seek,
    .close = compress_close,
};

/* The decoder's source: the archive file after the container header. */
static int32_t compress_source_read(void* context, uint8_t* buffer, size_t size) {
    File* file = context;
    size_t got = storage_file_read(file, buffer, size);
    /* Zero bytes can mean the end of the file or a failure, so the file's error decides: 0 reports
       the end and -1 an error. */
    if(got == 0 && storage_file_get_error(file) != FSE_OK) return -1;
    return (int32_t)got;
}

/* ---- opening ---- */

TarArchive* tar_archive_alloc(Storage* storage) {
    kelo_check(storage);
    TarArchive* archive = malloc(sizeof(TarArchive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    kelo_check(archive);
    /* The tar is closed while the File still exists, because its close operation uses that handle.
       Nothing is finalized here, so a written archive needs tar_archive_finalize first. */
    if(mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    free(archive);
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    kelo_check(archive);
    /* NULL removes the filter; entries are then all let through to the unpacking steps. */
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

static bool tar_read_at(File* file, uint32_t offset, void* data, size_t size) {
    /* False also when the file is too short: a 100-byte file simply fails the probe at offset 257. */
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

/* Chooses the mode from the leading bytes. The result is TarOpenModeRead both for a failed open
   and for an unknown format, so opened tells them apart. The file is closed again on both paths,
   and tar_archive_open opens it anew. */
static TarOpenMode tar_archive_detect(TarArchive* archive, const char* path, bool* opened) {
    File* file = archive->stream;
    *opened = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!*opened) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Cannot open file: %s", path);
        storage_file_close(file);
        return TarOpenModeRead;
    }
    TarOpenMode mode = TarOpenModeRead;
    uint8_t magic[8] = {0};
    if(tar_read_at(file, 0, magic, 4) && memcmp(magic, HEATSHRINK_MAGIC, 4) == 0) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Heatshrink detected");
        mode = TarOpenModeReadHeatshrink;
    } else if(tar_read_at(file, 0, magic, 4) && memcmp(magic, GZIP_MAGIC, 3) == 0) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Gzip detected");
        mode = TarOpenModeReadGzip;
    } else if(tar_read_at(file, USTAR_MAGIC_OFFSET, magic, 8) && memcmp(magic, USTAR_MAGIC, 8) == 0) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Tarball detected");
    } else {
        /* Not fatal, since tar variants exist whose magic differs from the one compared here; a
           wrong guess shows up when the headers are read. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "File format cannot be recognized, assuming TAR");
    }
    storage_file_close(file);
    return mode;
}

static bool tar_archive_open_compressed(TarArchive* archive, CompressType type, size_t header_skip,
                                        const CompressConfigHeatshrink* config) {
    /* The decoder takes its input from the file's current position, so that must be the first
       compressed byte. On failure the file stays open and tar_archive_open closes it. */
    if(!storage_file_seek(archive->stream, (uint32_t)header_skip, true)) return false;
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, compress_source_read, archive->stream);
    if(!decoder) return false;
    /* On the heap because the tar keeps the pointer after this function returns; compress_close
       frees it. */
    CompressStream* compressed = malloc(sizeof(CompressStream));
    compressed->stream = archive->stream;
    compressed->decoder = decoder;
    compressed->header_skip = header_skip;
    mtar_init(&archive->tar, MTAR_READ, &compress_ops, compressed);
    return true;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    kelo_check(archive);
    kelo_check(path);
    /* A second mtar_init would overwrite the state of the open archive and lose its decoder. */
    kelo_check(!mtar_is_open(&archive->tar));
    if(mode == TarOpenModeReadAuto) {
        bool opened = false;
        /* Replaces Auto by a concrete mode, so the code below does not have to handle it. */
        mode = tar_archive_detect(archive, path, &opened);
        if(!opened) return false;
    }
    bool ok = false;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        ok = storage_file_open(archive->stream, path, FSAM_READ, FSOM_OPEN_EXISTING);
        break;
    case TarOpenModeWrite:
        ok = storage_file_open(archive->stream, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
        break;
    default:
        return false;
    }
    if(ok) {
        if(mode == TarOpenModeRead) {
            mtar_init(&archive->tar, MTAR_READ, &filesystem_ops, archive->stream);
        } else if(mode == TarOpenModeWrite) {
            mtar_init(&archive->tar, MTAR_WRITE, &filesystem_ops, archive->stream);
        } else if(mode == TarOpenModeReadGzip) {
            /* With nothing skipped, the decoder itself receives the gzip header. */
            ok = tar_archive_open_compressed(archive, CompressTypeGzip, 0, NULL);
        } else {
            HeatshrinkStreamHeader header;
            /* The magic is checked here as well, because a caller may ask for this mode directly
               and so bypass detection. The window and lookahead sizes for the decoder come from
               this header. */
            ok = storage_file_read(archive->stream, &header, sizeof(header)) == sizeof(header) &&
                 memcmp(&header.magic, HEATSHRINK_MAGIC, 4) == 0;
            if(ok) {
                const CompressConfigHeatshrink config = {
                    .window_sz2 = header.window_sz2,
                    .lookahead_sz2 = header.lookahead_sz2,
                    .input_buffer_sz = TAR_HEATSHRINK_INPUT_BUFFER,
                };
                /* Skipping the whole header also makes a later seek to 0 return to just behind it. */
                ok = tar_archive_open_compressed(archive, CompressTypeHeatshrink, sizeof(header), &config);
            }
        }
    }
    /* Covers a failed open as well as a failure after it, so the handle can be used for another
       attempt. */
    if(!ok) storage_file_close(archive->stream);
    return ok;
}

/* ---- unpacking ---- */

typedef enum {
    TarNameOk,
    TarNameSkip,   /* nothing left: "/", ".", "./" */
    TarNameRefuse, /* a ".." component */
} TarNameResult;

/* The entry name as a relative path of plain components: "/" and "\" separate (both do on FAT),
 * empty and "." components go. */
static TarNameResult tar_clean_name(const char* name, KeloString* out) {
    /* Rebuilds the name component by component: "/./a//b\c/" becomes "a/b/c". After a refusal out
       holds only the components before the "..". */
    kelo_string_reset(out);
    const char* p = name;
    while(*p) {
        while(*p == '/' || *p == '\\') p++;
        const char* start = p;
        while(*p && *p != '/' && *p != '\\') p++;
        size_t length = (size_t)(p - start);
        if(length == 0 || (length == 1 && start[0] == '.')) continue;
        /* Only the exact component ".." is refused; names such as "..." or "..a" are ordinary. */
        if(length == 2 && start[0] == '.' && start[1] == '.') return TarNameRefuse;
        /* The slash goes in front of each component but the first, so the result neither starts
           nor ends with one and stays relative to the destination. */
        if(!kelo_string_empty(out)) kelo_string_push_back(out, '/');
        for(size_t i = 0; i < length; i++) kelo_string_push_back(out, start[i]);
    }
    return kelo_string_empty(out) ? TarNameSkip : TarNameOk;
}

typedef struct {
    TarArchive* archive;
    const char* destination;
    TarArchiveNameConverter converter;
    /* name and target are scratch strings reused from entry to entry; their contents last only for
       the current one. */
    KeloString* name;
    KeloString* target;
} TarUnpackContext;

static FS_Error tar_make_dir(Storage* storage, const char* path) {
    KeloString* dir = kelo_string_alloc_set_str(path);
    FS_Error error = path_recursive_create_dir(storage, dir);
    kelo_string_free(dir);
    return error;
}

/* Opens path for writing without waiting behind another handle, in a few tries. */
static bool tar_open_retrying(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    /* Counts down so that the logged number is the attempts still left: 9 after the first failure,
       0 after the last. */
    for(int attempt = TAR_OPEN_ATTEMPTS - 1; attempt >= 0; attempt--) {
        if(storage_file_open_nowait(file, path, access, mode)) return true;
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to open '%s', reties: %d", path, attempt);
        storage_file_close(file);
        kelo_delay_ms(TAR_OPEN_RETRY_MS);
    }
    return false;
}

static bool tar_extract_file(TarArchive* archive, const char* target, uint64_t size) {
    uint8_t* buffer = malloc(TAR_PIECE);
    File* file = storage_file_alloc(archive->storage);
    bool ok = tar_open_retrying(file, target, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    uint64_t remaining = size;
    while(ok && remaining > 0) {
        /* An entry of 40000 bytes is read as 16384, 16384 and 7232. An empty entry skips the loop
           and leaves an empty file. */
        unsigned piece = remaining < TAR_PIECE ? (unsigned)remaining : TAR_PIECE;
        int got = mtar_read_data(&archive->tar, buffer, piece);
        /* Zero bytes while data is still due counts as a read error; otherwise remaining would not
           shrink and the loop would not end. */
        if(got <= 0) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot read the data of '%s': %s", target,
                                  mtar_strerror(got < 0 ? got : MTAR_EREADFAIL));
            ok = false;
        } else if(storage_file_write(file, buffer, (size_t)got) != (size_t)got) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot write '%s'", target);
            ok = false;
        } else {
            /* Subtracts what arrived, not what was asked for, so a shorter read is continued in
               the next round. */
            remaining -= (uint64_t)got;
        }
    }
    storage_file_free(file);
    free(buffer);
    return ok;
}

/* Handles one entry for mtar_foreach. MTAR_ESUCCESS goes on to the next entry, also for skipped
   ones; MTAR_EFAILURE makes the whole unpacking fail. The name is cleaned before the filter runs,
   so the filter sees the relative form and cannot hide an entry that must be refused. */
static int tar_unpack_entry(mtar_t* tar, const mtar_header_t* header, void* param) {
    TarUnpackContext* context = param;
    TarArchive* archive = context->archive;
    const bool is_dir = header->type == MTAR_TDIR;

    TarNameResult cleaned = tar_clean_name(header->name, context->name);
    if(cleaned == TarNameRefuse) {
        kelo_log_print_format(KeloLogLevelError, TAG, "refusing entry with \"..\": \"%s\"", header->name);
        return MTAR_EFAILURE;
    }
    if(cleaned == TarNameSkip) return MTAR_ESUCCESS;
    const char* name = kelo_string_get_cstr(context->name);

    /* The filter is asked about entries of unsupported types too, with is_dir false. */
    if(archive->unpack_cb && !archive->unpack_cb(name, is_dir, archive->unpack_cb_context)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "filter: skipping entry \"%s\"", name);
        return MTAR_ESUCCESS;
    }

    if(is_dir) {
        /* Directories keep their cleaned name; the converter below applies to files only. */
        path_concat(context->destination, name, context->target);
        if(tar_make_dir(archive->storage, kelo_string_get_cstr(context->target)) != FSE_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot create directory '%s'",
                                  kelo_string_get_cstr(context->target));
            return MTAR_EFAILURE;
        }
        return MTAR_ESUCCESS;
    }
    if(header->type != MTAR_TREG) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "not extracting unsupported type \"%s\"", name);
        return MTAR_ESUCCESS;
    }

    kelo_log_print_format(KeloLogLevelDebug, TAG, "Extracting %llu bytes to '%s'", (unsigned long long)header->size,
                          name);
    /* Changes context->name in place, which may move its text. The earlier name pointer must not
       be used after this, so the C string is fetched again. */
    if(context->converter) context->converter(context->name);
    path_concat(context->destination, kelo_string_get_cstr(context->name), context->target);
    /* An archive may list a file without an entry for its directory, and the converter may have
       changed the path, so the parent is created for each file. */
    KeloString* parent = kelo_string_alloc();
    path_extract_dirname(kelo_string_get_cstr(context->target), parent);
    FS_Error error = path_recursive_create_dir(archive->storage, parent);
    kelo_string_free(parent);
    if(error != FSE_OK) return MTAR_EFAILURE;
    return tar_extract_file(archive, kelo_string_get_cstr(context->target), header->size) ? MTAR_ESUCCESS
                                                                                          : MTAR_EFAILURE;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    kelo_check(archive);
    kelo_check(destination);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Restoring '%s'", destination);
    if(!mtar_is_open(&archive->tar)) return false;
    TarUnpackContext context = {
        .archive = archive,
        .destination = destination,
        .converter = converter,
        .name = kelo_string_alloc(),
        .target = kelo_string_alloc(),
    };
    /* Made before any entry is read, so an archive without entries still leaves the destination
       directory. */
    bool ok = tar_make_dir(archive->storage, destination) == FSE_OK;
    if(ok) {
        int result = mtar_foreach(&archive->tar, tar_unpack_entry, &context);
        /* MTAR_EFAILURE is the code tar_unpack_entry uses for its own failures; other codes are
           reported as errors of the archive. */
        if(result != MTAR_ESUCCESS && result != MTAR_EFAILURE) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Archive error: %s", mtar_strerror(result));
        }
        ok = result == MTAR_ESUCCESS;
    }
    /* The archive's end is not the stream's: the container's own checks come after it. */
    if(ok && archive->tar.ops == &compress_ops) {
        /* The operation table tells what the stream pointer is: with compress_ops it is the
           CompressStream set at opening. */
        CompressStream* compressed = archive->tar.stream;
        ok = compress_stream_decoder_finish(compressed->decoder);
        if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "Compressed stream failed its end check");
    }
    kelo_string_free(context.name);
    kelo_string_free(context.target);
    return ok;
}

/* ---- packing ---- */

static uint64_t tar_now(void) {
    time_t now = kelo_hal_rtc_get_timestamp();
    /* A negative time would become a huge unsigned value, so it is stored as 0. */
    return now > 0 ? (uint64_t)now : 0;
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath) {
    kelo_check(archive);
    kelo_check(dirpath);
    return mtar_write_dir_header(&archive->tar, dirpath, tar_now()) == MTAR_ESUCCESS;
}

/* data_len is fixed in the header before any data, so the blocks that follow must add up to
   exactly that number before tar_archive_file_finalize. */
bool tar_archive_file_add_header(TarArchive* archive, const char* path, uint64_t data_len) {
    kelo_check(archive);
    kelo_check(path);
    return mtar_write_file_header(&archive->tar, path, data_len, tar_now()) == MTAR_ESUCCESS;
}

bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, int32_t len) {
    kelo_check(archive);
    kelo_check(data || len == 0);
    /* Refused before the cast, which would turn -1 into 4294967295 bytes. */
    if(len < 0) return false;
    return mtar_write_data(&archive->tar, data, (unsigned)len) == len;
}

bool tar_archive_file_finalize(TarArchive* archive) {
    kelo_check(archive);
    /* Must follow the last data block of a file and precede the next header. */
    return mtar_end_data(&archive->tar) == MTAR_ESUCCESS;
}

bool tar_archive_finalize(TarArchive* archive) {
    kelo_check(archive);
    return mtar_finalize(&archive->tar) == MTAR_ESUCCESS;
}

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname,
                          uint64_t file_size) {
    kelo_check(archive);
    kelo_check(fs_file_path);
    kelo_check(archive_fname);
    uint8_t* buffer = malloc(TAR_PIECE);
    File* file = storage_file_alloc(archive->storage);
    /* The source is opened first, so a file that cannot be opened leaves no header in the archive. */
    bool ok = tar_open_retrying(file, fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
              tar_archive_file_add_header(archive, archive_fname, file_size);
    uint64_t remaining = file_size;
    while(ok && remaining > 0) {
        size_t piece = remaining < TAR_PIECE ? (size_t)remaining : TAR_PIECE;
        /* The header already promises file_size bytes, so a source that has shrunk ends in failure
           here. */
        ok = storage_file_read(file, buffer, piece) == piece &&
             tar_archive_file_add_data_block(archive, buffer, (int32_t)piece);
        remaining -= piece;
    }
    if(ok && storage_file_read(file, buffer, 1) != 0) ok = false; /* it grew since it was listed */
    if(ok) ok = tar_archive_file_finalize(archive);
    if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "Cannot add '%s'", fs_file_path);
    storage_file_free(file);
    free(buffer);
    return ok;
}

/* Adds what lies below a directory, without an entry for the directory itself, and stops at the
   first failure. It does not finalize the archive, so further members can follow. */
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
    kelo_check(archive);
    kelo_check(fs_full_path);
    kelo_check(path_prefix);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
    DirWalk* walk = dir_walk_alloc(archive->storage);
    KeloString* source = kelo_string_alloc();
    KeloString* entry = kelo_string_alloc();
    FileInfo info;
    bool ok = dir_walk_open(walk, fs_full_path);
    DirWalkResult result = DirWalkOK;
    while(ok && (result = dir_walk_read(walk, source, &info)) == DirWalkOK) {
        /* The walk's paths all begin with fs_full_path and a slash. */
        const char* relative = kelo_string_get_cstr(source) + strlen(fs_full_path);
        while(*relative == '/') relative++;
        /* With "/data/set" as fs_full_path, the file "/data/set/a/b.txt" gets the relative name
           "a/b.txt"; prefix "old" makes it "old/a/b.txt", and an empty prefix leaves it as it is. */
        if(path_prefix[0]) {
            path_concat(path_prefix, relative, entry);
        } else {
            kelo_string_set_str(entry, relative);
        }
        if(file_info_is_dir(&info)) {
            ok = tar_archive_dir_add_element(archive, kelo_string_get_cstr(entry));
        } else {
            ok = tar_archive_add_file(archive, kelo_string_get_cstr(source), kelo_string_get_cstr(entry), info.size);
        }
    }
    /* The loop also ends when the walk reports an error. Only DirWalkLast proves that the listing
       was complete. */
    if(ok && result != DirWalkLast) ok = false;
    kelo_string_free(entry);
    kelo_string_free(source);
    dir_walk_free(walk);
    return ok;
}
