// What the boot loader sends back reaches the Kermit sender's receiver unchecked. Whatever its bytes,
// in the wait for the Send-Init answer or during the data, the receiver never reads or writes out of
// bounds, and every packet the sender builds is whole and fits the receiver's announced extended
// length.
#include <kermit.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Io {
    const uint8_t* image;
    size_t size;
    size_t position;
};

size_t fuzz_read(void* context, uint8_t* buffer, size_t length) {
    auto* io = static_cast<Io*>(context);
    size_t n = length < io->size - io->position ? length : io->size - io->position;
    memcpy(buffer, io->image + io->position, n);
    io->position += n;
    return n;
}

size_t fuzz_send(void*, const uint8_t* buffer, size_t length) {
    if (length < 6 || buffer[0] != 0x01 || buffer[length - 1] != 0x0D) abort();
    if (buffer[1] == ' ') {
        size_t lenx = static_cast<size_t>(buffer[4] - 32) * 95 + static_cast<size_t>(buffer[5] - 32);
        if (lenx > KERMIT_MAX_EXT_PACKET_LENGTH || lenx + 8 != length) abort();
    } else if (static_cast<size_t>(buffer[1] - 32) + 3 != length) {
        abort();
    }
    return length;
}

uint8_t check1(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return static_cast<uint8_t>(((s + ((s & 0xC0u) >> 6)) & 0x3Fu) + 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kImage[300] = {0x23, 0x7F, 0x00, 0x0D, 0xFF, 0x9B};
    Io io{kImage, sizeof(kImage), 0};
    const kermit_io_t fns{fuzz_read, fuzz_send};
    kermit_t* kermit = kermit_alloc(&fns, &io);
    kermit_start(kermit, 2);
    if (data[0] & 1) {
        // Into the data phase: the Send-Init answer (the first byte picks MAXLX2), then the 'F' answer.
        uint8_t ack[19] = {0x01, 0x30, 0x20, 'Y', '~', '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', '!'};
        ack[16] = static_cast<uint8_t>(32 + (data[0] >> 1) % 95);
        ack[17] = check1(ack + 1, 16);
        ack[18] = 0x0D;
        if (!kermit_feed_serial_data(kermit, ack, sizeof(ack))) abort();
        uint8_t file_ack[6] = {0x01, 0x23, 0x21, 'Y', 0, 0x0D};
        file_ack[4] = check1(file_ack + 1, 3);
        if (!kermit_feed_serial_data(kermit, file_ack, sizeof(file_ack))) abort();
    }
    for (size_t i = 1; i < size; i++) kermit_feed_serial_data(kermit, data + i, 1);
    kermit_is_active(kermit);
    kermit_free(kermit);
    return 0;
}
