// Archives come from outside (update bundles, the storage command's extract). The tar record layer
// over the compressed stream decoder must walk any input without reading out of bounds, give every
// entry a terminated name within its bound and never hand out more data than the entry announced.
//
// Input: one byte choosing the form (plain, gzip, or heatshrink with the next two bytes as window and
// lookahead exponents, as a ".hs" header gives them), then the archive bytes.
#include <compress.h>
#include <kelo_log.h>
#include <mtar.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int32_t memory_source(void* context, uint8_t* buffer, size_t size) {
    auto* memory = static_cast<Memory*>(context);
    size_t n = size < memory->size - memory->at ? size : memory->size - memory->at;
    memcpy(buffer, memory->data + memory->at, n);
    memory->at += n;
    return static_cast<int32_t>(n);
}

int plain_read(void* stream, void* data, unsigned size) {
    auto* memory = static_cast<Memory*>(stream);
    if (memory->size - memory->at < size) return MTAR_EREADFAIL;
    memcpy(data, memory->data + memory->at, size);
    memory->at += size;
    return static_cast<int>(size);
}

int plain_seek(void* stream, uint64_t offset) {
    auto* memory = static_cast<Memory*>(stream);
    if (offset > memory->size) return MTAR_ESEEKFAIL;
    memory->at = static_cast<size_t>(offset);
    return MTAR_ESUCCESS;
}

int no_close(void*) { return MTAR_ESUCCESS; }

struct Compressed {
    Memory source;
    CompressStreamDecoder* decoder;
};

int compressed_read(void* stream, void* data, unsigned size) {
    auto* compressed = static_cast<Compressed*>(stream);
    return compress_stream_decoder_read(compressed->decoder, static_cast<uint8_t*>(data), size) ? static_cast<int>(size)
                                                                                                : MTAR_EREADFAIL;
}

int compressed_seek(void* stream, uint64_t offset) {
    auto* compressed = static_cast<Compressed*>(stream);
    if (offset == 0) {
        compressed->source.at = 0;
        return compress_stream_decoder_reset(compressed->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    if (offset < compress_stream_decoder_tell(compressed->decoder)) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(compressed->decoder, static_cast<size_t>(offset)) ? MTAR_ESUCCESS
                                                                                          : MTAR_ESEEKFAIL;
}

const mtar_ops_t kPlain = {plain_read, nullptr, plain_seek, no_close};
const mtar_ops_t kCompressed = {compressed_read, nullptr, compressed_seek, no_close};

int visit(mtar_t* tar, const mtar_header_t* header, void*) {
    if (memchr(header->name, 0, sizeof(header->name)) == nullptr) abort();
    uint8_t buffer[1000];
    uint64_t total = 0;
    int got;
    while ((got = mtar_read_data(tar, buffer, sizeof(buffer))) > 0) {
        total += static_cast<uint64_t>(got);
        if (total > header->size) abort();
    }
    if (got == 0 && total != header->size) abort();
    return got < 0 ? got : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        kelo_log_set_level(KeloLogLevelNone);
        return true;
    }();
    (void)quiet;
    if (size < 3) return 0;
    mtar_t tar;
    const uint8_t form = data[0] % 3;
    if (form == 0) {
        Memory memory{data + 1, size - 1, 0};
        mtar_init(&tar, MTAR_READ, &kPlain, &memory);
        mtar_foreach(&tar, visit, nullptr);
        return 0;
    }
    Compressed compressed{{data + 3, size - 3, 0}, nullptr};
    const CompressConfigHeatshrink config = {data[1], data[2], 256};
    compressed.decoder = compress_stream_decoder_alloc(form == 1 ? CompressTypeGzip : CompressTypeHeatshrink, &config,
                                                       memory_source, &compressed.source);
    if (!compressed.decoder) {
        if (form == 2 && config.window_sz2 >= 4 && config.window_sz2 <= 15 && config.lookahead_sz2 >= 3 &&
            config.lookahead_sz2 < config.window_sz2)
            abort();  // a valid header must give a decoder
        return 0;
    }
    mtar_init(&tar, MTAR_READ, &kCompressed, &compressed);
    mtar_foreach(&tar, visit, nullptr);
    compress_stream_decoder_free(compressed.decoder);
    return 0;
}
