/*
 * Implements the generic Stream interface on a storage File. Callers get a Stream pointer whose
 * table leads back to the functions here, and each of those first turns the pointer into a
 * FileStream through one checked cast. A stream is allocated closed, then opened, used and freed.
 * Most operations pass straight to the File; seeking adds range checks, and replacing bytes in the
 * middle goes through a second file stream on a scratch file.
 */
#include "file_stream.h"

#include <stdlib.h>

#include "kelo_check.h"

#define FILE_STREAM_SCRATCH_DIR "/ext"
#define FILE_STREAM_SCRATCH_NAME ".scratch"
#define FILE_STREAM_SCRATCH_EXT ".pad"

typedef struct {
    /* Must stay the first member: the casts between Stream and FileStream rely on both having the
       same address. */
    Stream stream_base;
    Storage* storage;
    File* file;
} FileStream;

/* Declared ahead of its contents because file_stream_of and file_stream_alloc need its address,
   while the table itself needs the functions below. */
static const StreamVTable file_stream_vtable;

/* The address of the table serves as the type mark, so a stream of another kind is refused before
   its memory is read as a FileStream. */
static FileStream* file_stream_of(Stream* stream) {
    kelo_check(stream);
    kelo_check(stream->vtable == &file_stream_vtable);
    return (FileStream*)stream;
}

Stream* file_stream_alloc(Storage* storage) {
    kelo_check(storage);
    FileStream* stream = malloc(sizeof(FileStream));
    stream->stream_base.vtable = &file_stream_vtable;
    stream->storage = storage;
    stream->file = storage_file_alloc(storage);
    return &stream->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(file_stream_of(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(file_stream_of(stream)->file);
}

/* The storage was handed in by the caller and is not released here; only the File and the stream
   are. */
static void file_stream_free(Stream* stream) {
    FileStream* self = file_stream_of(stream);
    storage_file_free(self->file);
    free(self);
}

static bool file_stream_eof(Stream* stream) {
    return storage_file_eof(file_stream_of(stream)->file);
}

static void file_stream_clean(Stream* stream) {
    FileStream* self = file_stream_of(stream);
    /* Truncation cuts at the current position, so the seek to 0 is what makes the whole file go. */
    storage_file_seek(self->file, 0, true);
    storage_file_truncate(self->file);
}

/* The file never grows by seeking: a target outside [0, size] lands on the nearer end and fails. */
static bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* self = file_stream_of(stream);
    /* Wider than both operands, so a negative offset or a large position cannot wrap before the
       range checks. In a 10-byte file, offset -3 from the end gives 7, and -12 gives -2, which
       lands on 0 and fails. */
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromCurrent:
        target = (int64_t)storage_file_tell(self->file) + offset;
        break;
    case StreamOffsetFromEnd:
        target = (int64_t)storage_file_size(self->file) + offset;
        break;
    default:
        /* An unknown offset type is handled as a target before the start: the position becomes 0
           and the call fails. */
        target = -1;
        break;
    }
    if(target < 0) {
        storage_file_seek(self->file, 0, true);
        return false;
    }
    const uint64_t size = storage_file_size(self->file);
    /* The size itself is a valid target, the place where appending starts; only a target beyond it
       fails. */
    if((uint64_t)target > size) {
        storage_file_seek(self->file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(self->file, (uint32_t)target, true);
}

static size_t file_stream_tell(Stream* stream) {
    return (size_t)storage_file_tell(file_stream_of(stream)->file);
}

static size_t file_stream_size(Stream* stream) {
    return (size_t)storage_file_size(file_stream_of(stream)->file);
}

static size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream_of(stream)->file, data, size);
}

static size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream_of(stream)->file, data, size);
}

/* Rebuilds the file in a scratch file: the head before the position, the inserted data, the tail
 * after the deleted bytes; then copies it back over the file. */
static bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                                          const void* context) {
    FileStream* self = file_stream_of(stream);
    KeloString* name = kelo_string_alloc();
    /* Picks a name that is free at this moment. Another user may still take it before the open,
       which is why the open below insists on creating the file. */
    storage_get_next_filename(self->storage, FILE_STREAM_SCRATCH_DIR, FILE_STREAM_SCRATCH_NAME, FILE_STREAM_SCRATCH_EXT,
                              name, 255);
    KeloString* scratch_path =
        kelo_string_alloc_printf(FILE_STREAM_SCRATCH_DIR "/%s" FILE_STREAM_SCRATCH_EXT, kelo_string_get_cstr(name));
    kelo_string_free(name);

    Stream* scratch = file_stream_alloc(self->storage);
    bool result = false;
    /* Create-new: a name that came to exist meanwhile is somebody else's file and is left alone. */
    const bool created =
        file_stream_open(scratch, kelo_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    /* Runs once; each break leaves result false and goes on to the shared cleanup. */
    do {
        if(!created) break;

        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        /* Deletion is limited to what follows the position. With 10 bytes, position 4 and 3 to
           delete, after is 6, deleted 3 and tail 3; from position 8 with 5 to delete, deleted is 2
           and tail 0. */
        const size_t after = size - position;
        const size_t deleted = delete_size < after ? delete_size : after;
        const size_t tail = after - deleted;

        if(!stream_rewind(stream)) break;
        if(stream_copy(stream, scratch, position) != position) break;
        /* The callback writes at the scratch stream's position, which is right after the head.
           Without a callback this is a plain deletion. */
        if(write_callback && !write_callback(scratch, context)) break;
        /* Remembered before the tail is added, because the caller's stream is to end up right
           after the inserted data. In the first example, 5 inserted bytes make this 9 and the
           total 12. */
        const size_t inserted_end = stream_tell(scratch);

        if(!stream_seek(stream, (int32_t)deleted, StreamOffsetFromCurrent)) break;
        if(stream_copy(stream, scratch, tail) != tail) break;

        /* Up to here the original file has only been read, so a failure before this leaves its
           contents as they were. */
        if(!stream_rewind(scratch) || !stream_rewind(stream)) break;
        const size_t total = stream_size(scratch);
        if(stream_copy(scratch, stream, total) != total) break;
        /* The position is now at the end of the copied data, so this cuts off the old bytes that
           remain when the result is shorter than before. */
        if(!storage_file_truncate(self->file)) break;
        if(!stream_seek(stream, (int32_t)inserted_end, StreamOffsetFromStart)) break;
        result = true;
    } while(false);

    /* The scratch stream is freed first so that its handle is gone when the file is removed.
       Removal depends on created, as otherwise the file under that name belongs to someone else. */
    stream_free(scratch);
    if(created) storage_simply_remove(self->storage, kelo_string_get_cstr(scratch_path));
    kelo_string_free(scratch_path);
    return result;
}

static const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};
