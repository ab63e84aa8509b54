/*
 * Decompresses heatshrink or gzip data piece by piece, pulling compressed bytes from a caller's
 * callback. The public functions check their arguments and go through a table of operations chosen
 * by the type at alloc. Each format keeps its own state in a union, while both share the buffer
 * that holds compressed input between the callback and the decoding library. Reads deliver exactly
 * the requested number of bytes or fail, seeking is reading forward and throwing the output away,
 * and going back takes a reset first.
 */
#include "compress.h"

#include <heatshrink_decoder.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "Compress"

#define GZIP_INPUT_BUFFER 8192u
#define GZIP_SEEK_SCRATCH 1024u
#define GZIP_WINDOW_BITS (15 + 16) /* the gzip wrapper only */

typedef struct {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
    bool (*finish)(CompressStreamDecoder* decoder); /* NULL: the format has nothing to check at its end */
} CompressStreamDecoderOps;

/* ops tells which union member is live, so only the functions of that format may touch it.
   decode_buffer holds compressed bytes not yet taken by the library; decode_buffer_position counts
   them for heatshrink, while gzip tracks them in zs.next_in and zs.avail_in. */
struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            heatshrink_decoder* decoder;
            size_t stream_position;
            bool is_eof;
        } heatshrink;
        struct {
            z_stream zs;
            bool is_eof;
        } gzip;
    };
    size_t decode_buffer_size;
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

/* Forward by reads into a scratch buffer. */
static bool compress_seek_by_reading(CompressStreamDecoder* decoder, size_t position, size_t scratch_size) {
    size_t current = decoder->ops->tell(decoder);
    /* A target behind the current position crashes, since decoded output cannot be taken back. */
    kelo_check(position >= current);
    if(position == current) return true;
    uint8_t* scratch = malloc(scratch_size);
    bool ok = true;
    while(ok && current < position) {
        /* The last piece is cut to what is left: from 0 to 2500 with a 1024-byte scratch the reads
           are 1024, 1024 and 452 bytes. */
        size_t piece = position - current < scratch_size ? position - current : scratch_size;
        ok = decoder->ops->read(decoder, scratch, piece);
        current += piece;
    }
    free(scratch);
    return ok;
}

/* ---- heatshrink ---- */

static void hs_free(CompressStreamDecoder* decoder) {
    heatshrink_decoder_free(decoder->heatshrink.decoder);
}

/* Loops over three steps until size bytes are out: poll the decoder for output, top up
   decode_buffer from the callback, and sink buffered input into the decoder. Polling comes first
   because the decoder may still hold output from input sunk by an earlier read. */
static bool hs_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    size_t produced = 0;
    while(true) {
        size_t polled = 0;
        HSD_poll_res polling =
            heatshrink_decoder_poll(decoder->heatshrink.decoder, out + produced, size - produced, &polled);
        if(polling < 0) return false;
        produced += polled;
        if(produced == size) break;
        /* More output is waiting inside the decoder, so it is drained before new input is offered. */
        if(polling == HSDR_POLL_MORE) continue;

        /* The decoder needs input. */
        if(!decoder->heatshrink.is_eof && decoder->decode_buffer_position < decoder->decode_buffer_size) {
            /* New bytes go behind those the decoder has not taken yet, and only the free tail of
               the buffer is offered to the callback. */
            int32_t got =
                decoder->read_cb(decoder->read_context, decoder->decode_buffer + decoder->decode_buffer_position,
                                 decoder->decode_buffer_size - decoder->decode_buffer_position);
            if(got < 0) return false;
            if(got == 0) {
                /* Remembered until reset, so the callback is not asked again after it has reported
                   the end. */
                decoder->heatshrink.is_eof = true;
            } else {
                decoder->decode_buffer_position += (size_t)got;
            }
        }
        size_t sunk_total = 0;
        while(sunk_total < decoder->decode_buffer_position) {
            size_t sunk = 0;
            HSD_sink_res sinking =
                heatshrink_decoder_sink(decoder->heatshrink.decoder, decoder->decode_buffer + sunk_total,
                                        decoder->decode_buffer_position - sunk_total, &sunk);
            if(sinking < 0) return false;
            sunk_total += sunk;
            /* The decoder's own input buffer is full; the rest waits until polling has made room. */
            if(sinking == HSDR_SINK_FULL || sunk == 0) break;
        }
        /* The untaken bytes move to the front so the next refill can append: with 512 buffered and
           200 sunk, 312 move down. The ranges may overlap, hence memmove. */
        memmove(decoder->decode_buffer, decoder->decode_buffer + sunk_total,
                decoder->decode_buffer_position - sunk_total);
        decoder->decode_buffer_position -= sunk_total;
        /* Nothing came out, nothing went in and nothing more will come: the data ends too soon. */
        if(decoder->heatshrink.is_eof && polled == 0 && sunk_total == 0) return false;
    }
    /* Moves only when the whole request was met, so after a failed read the position does not
       count the bytes already written to out. */
    decoder->heatshrink.stream_position += size;
    return true;
}

static size_t hs_tell(CompressStreamDecoder* decoder) {
    return decoder->heatshrink.stream_position;
}

static bool hs_seek(CompressStreamDecoder* decoder, size_t position) {
    return compress_seek_by_reading(decoder, position, decoder->decode_buffer_size);
}

static bool hs_reset(CompressStreamDecoder* decoder) {
    heatshrink_decoder_reset(decoder->heatshrink.decoder);
    decoder->heatshrink.stream_position = 0;
    decoder->heatshrink.is_eof = false;
    /* Drops input already buffered. The source is not rewound here; the caller must do that before
       reading from the start. */
    decoder->decode_buffer_position = 0;
    return true;
}

/* ---- gzip ---- */

static void gz_free(CompressStreamDecoder* decoder) {
    inflateEnd(&decoder->gzip.zs);
}

/* More compressed input once the last is used up; false when the source fails. */
static bool gz_refill(CompressStreamDecoder* decoder) {
    z_stream* zs = &decoder->gzip.zs;
    /* zlib reads straight from decode_buffer, so refilling it while avail_in is above zero would
       overwrite bytes not yet decoded. */
    if(zs->avail_in > 0 || decoder->gzip.is_eof) return true;
    int32_t got = decoder->read_cb(decoder->read_context, decoder->decode_buffer, decoder->decode_buffer_size);
    if(got < 0) return false;
    if(got == 0) {
        decoder->gzip.is_eof = true;
    } else {
        zs->next_in = decoder->decode_buffer;
        zs->avail_in = (uInt)got;
    }
    return true;
}

static bool gz_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    z_stream* zs = &decoder->gzip.zs;
    zs->next_out = out;
    zs->avail_out = (uInt)size;
    /* avail_out is a uInt; a size that does not fit would be cut short by the cast, and this
       crashes instead. */
    kelo_check(zs->avail_out == size);
    while(zs->avail_out > 0) {
        if(!gz_refill(decoder)) return false;
        int result = inflate(zs, Z_NO_FLUSH);
        /* The stream may end exactly as out fills up, which is a success; the return below tells
           that from a stream that ended too early. */
        if(result == Z_STREAM_END) break;
        /* No progress without input: more input, or the source has ended. */
        if(result == Z_BUF_ERROR && zs->avail_in == 0) {
            if(decoder->gzip.is_eof) break;
            continue;
        }
        if(result != Z_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "gz_read: inflate returned %d (%s)", result,
                                  zs->msg ? zs->msg : "");
            return false;
        }
    }
    return zs->avail_out == 0;
}

/* zlib checks the trailer's CRC-32 and length as it reaches the stream's end. */
static bool gz_finish(CompressStreamDecoder* decoder) {
    /* Decodes whatever is left into a scratch buffer that is overwritten on each round, so it also
       works when the caller stopped before the end. Afterwards there is no more data to read
       without a reset. */
    z_stream* zs = &decoder->gzip.zs;
    uint8_t scratch[GZIP_SEEK_SCRATCH];
    for(;;) {
        if(!gz_refill(decoder)) return false;
        zs->next_out = scratch;
        zs->avail_out = sizeof(scratch);
        int result = inflate(zs, Z_NO_FLUSH);
        if(result == Z_STREAM_END) return true;
        if(result == Z_BUF_ERROR && zs->avail_in == 0) {
            if(!decoder->gzip.is_eof) continue;
            kelo_log_print_format(KeloLogLevelError, TAG, "gzip stream ends before its trailer");
            return false;
        }
        if(result != Z_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "gz_finish: inflate returned %d (%s)", result,
                                  zs->msg ? zs->msg : "");
            return false;
        }
    }
}

static size_t gz_tell(CompressStreamDecoder* decoder) {
    /* zlib counts every byte it has put out since gz_init, including those of a read that failed
       part way and those gz_finish threw away. */
    return (size_t)decoder->gzip.zs.total_out;
}

static bool gz_seek(CompressStreamDecoder* decoder, size_t position) {
    bool ok = compress_seek_by_reading(decoder, position, GZIP_SEEK_SCRATCH);
    if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "gz_read error");
    return ok;
}

/* zlib is a shared library: its window and state come from the firmware heap through these. */
static voidpf gz_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    /* Widened before multiplying, so the product is not computed in the narrower uInt. */
    return malloc((size_t)items * size);
}

static void gz_release(voidpf opaque, voidpf address) {
    (void)opaque;
    free(address);
}

static bool gz_init(CompressStreamDecoder* decoder) {
    /* Zeroing leaves next_in and avail_in empty, so the first read starts with a refill. The
       allocation hooks must be set before inflateInit2, which already uses them. */
    memset(&decoder->gzip.zs, 0, sizeof(decoder->gzip.zs));
    decoder->gzip.zs.zalloc = gz_alloc;
    decoder->gzip.zs.zfree = gz_release;
    decoder->gzip.is_eof = false;
    int result = inflateInit2(&decoder->gzip.zs, GZIP_WINDOW_BITS);
    if(result != Z_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "inflateInit2 returned %d", result);
        return false;
    }
    return true;
}

static bool gz_reset(CompressStreamDecoder* decoder) {
    /* Ends the old stream first, because gz_init clears the record and would lose the memory zlib
       holds. Unread input is dropped with it, and the source must be rewound by the caller. */
    inflateEnd(&decoder->gzip.zs);
    return gz_init(decoder);
}

/* Indexed by CompressType, so a new type needs its row here as well as its branch in
   compress_stream_decoder_alloc. */
static const CompressStreamDecoderOps compress_ops[CompressTypeMax] = {
    [CompressTypeHeatshrink] = {hs_free, hs_read, hs_seek, hs_tell, hs_reset, NULL},
    [CompressTypeGzip] = {gz_free, gz_read, gz_seek, gz_tell, gz_reset, gz_finish},
};

/* Broken contracts such as an unknown type, no callback or an empty heatshrink buffer crash, while
   settings the library cannot handle and failed library set-up return NULL with an error line.
   config is read for heatshrink only; gzip ignores it. */
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context) {
    kelo_check((unsigned)type < CompressTypeMax);
    kelo_check(read_cb);
    CompressStreamDecoder* decoder = NULL;
    if(type == CompressTypeHeatshrink) {
        kelo_check(config);
        const CompressConfigHeatshrink* hs = config;
        /* The lookahead must be smaller than the window: window 8 with lookahead 4 passes, 8 with
           8 is refused. These limits also keep both values small enough for the uint8_t casts
           below. */
        if(hs->window_sz2 < HEATSHRINK_WINDOW_SZ2_MIN || hs->window_sz2 > HEATSHRINK_WINDOW_SZ2_MAX ||
           hs->lookahead_sz2 < HEATSHRINK_LOOKAHEAD_SZ2_MIN || hs->lookahead_sz2 >= hs->window_sz2) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Unsupported heatshrink window %u and lookahead %u",
                                  (unsigned)hs->window_sz2, (unsigned)hs->lookahead_sz2);
            return NULL;
        }
        kelo_check(hs->input_buffer_sz > 0);
        heatshrink_decoder* hsd =
            heatshrink_decoder_alloc(hs->input_buffer_sz, (uint8_t)hs->window_sz2, (uint8_t)hs->lookahead_sz2);
        if(!hsd) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot make a heatshrink decoder");
            return NULL;
        }
        decoder = malloc(sizeof(CompressStreamDecoder));
        decoder->heatshrink.decoder = hsd;
        decoder->decode_buffer_size = hs->input_buffer_sz;
    } else {
        decoder = malloc(sizeof(CompressStreamDecoder));
        if(!gz_init(decoder)) {
            free(decoder);
            return NULL;
        }
        decoder->decode_buffer_size = GZIP_INPUT_BUFFER;
    }
    decoder->ops = &compress_ops[type];
    decoder->decode_buffer = malloc(decoder->decode_buffer_size);
    decoder->read_cb = read_cb;
    decoder->read_context = read_context;
    return decoder;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    kelo_check(decoder);
    /* The format's state goes first, because its function still reaches the library's state
       through the record freed last. */
    decoder->ops->free(decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    kelo_check(decoder);
    kelo_check(out);
    /* Nothing to decode, so neither the library nor the callback is called, and it succeeds even
       at the end of the data. */
    if(size == 0) return true;
    return decoder->ops->read(decoder, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    kelo_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    kelo_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    kelo_check(decoder);
    return decoder->ops->reset(decoder);
}

bool compress_stream_decoder_finish(CompressStreamDecoder* decoder) {
    kelo_check(decoder);
    /* A format without an end check, such as heatshrink, reports success without reading anything. */
    return !decoder->ops->finish || decoder->ops->finish(decoder);
}
