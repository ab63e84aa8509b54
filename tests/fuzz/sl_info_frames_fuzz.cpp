// The co-processor's information frames come from outside the chip. Whatever arrives, in any size and
// order, the record keeps texts of at most 128 characters, becomes ready only on a flagged frame and
// never changes after that.
#include <sl_info.h>
#include <sl_info_i.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

size_t g_count;
bool g_saw_last;

void check_pair(const char* key, const char* value, bool is_last, void*) {
    if (strlen(key) > 128 || strlen(value) > 128) abort();
    g_count++;
    g_saw_last = is_last;
}

}  // namespace

// Input: frames, each a length byte pair (little-endian, taken modulo 600) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SlInfo* info = sl_info_alloc();
    bool ready = false;
    size_t before = 0;
    while (size >= 2) {
        size_t length = (data[0] | (data[1] << 8)) % 600;
        data += 2;
        size -= 2;
        if (length > size) length = size;
        sl_info_rx(data, length, info);
        bool flagged = length == SL_INFO_FRAME_SIZE && data[2 * SL_INFO_TEXT_SIZE];
        data += length;
        size -= length;
        const char* value;
        SlInfoStatus status = sl_info_get_value(info, "sl_nwp_firmware", &value);
        if (!ready && flagged) ready = true;
        if ((status == SlInfoStatusNotReady) == ready) abort();
        g_count = 0;
        g_saw_last = false;
        if (sl_info_get_values(info, check_pair, nullptr) == SlInfoStatusOk) {
            if (!g_saw_last || (before && g_count != before)) abort();
            before = g_count;
        }
    }
    sl_info_free(info);
    return 0;
}
