/*
 * Routes each stream operation to the implementation's table and builds rewinding and copying on
 * top of those calls. The wrappers add only the NULL check and pass arguments and results through
 * unchanged, so ranges and failure rules are the implementation's own. The copy functions go
 * through the wrappers too, so source and destination may be streams of different kinds.
 */
#include "stream.h"

#include <stdlib.h>

#include "kelo_check.h"

#define STREAM_COPY_PIECE 512u

void stream_free(Stream* stream) {
    kelo_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    kelo_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    kelo_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    kelo_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    kelo_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    kelo_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    kelo_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    kelo_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    kelo_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    kelo_check(from);
    kelo_check(to);
    uint8_t* piece = malloc(STREAM_COPY_PIECE);
    size_t copied = 0;
    while(copied < size) {
        /* The last piece is cut to what is still wanted: a size of 1300 goes as 512, 512 and 276
           bytes, so the source is not read beyond the request. */
        size_t want = size - copied < STREAM_COPY_PIECE ? size - copied : STREAM_COPY_PIECE;
        size_t got = stream_read(from, piece, want);
        size_t written = got ? stream_write(to, piece, got) : 0;
        copied += written;
        /* A short read is the end of the source: its bytes still count once written. */
        if(got < want || written < got) break;
    }
    /* A result below size does not tell the end of the source from a short write. */
    free(piece);
    return copied;
}

size_t stream_copy_full(Stream* from, Stream* to) {
    if(!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}
