// Image files come from users (uploads, paths in draw requests): the reader takes our header format
// and PNG and refuses the rest; what it accepts must be consistent and within the size cap.
#include "gfx_file_fuzz.h"
#include "gfx_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_file::serve(data, size);
    lv_image_dsc_t dsc;
    uint8_t* px = gfx::image_decode_file("/f", &dsc);
    fuzz_file::check_closed();
    if (px == nullptr) return 0;
    if (dsc.data != px || dsc.data_size > LV_IMAGE_MAX_DECODED_SIZE ||
        lv_image_header_data_size(&dsc.header) != dsc.data_size) {
        abort();
    }
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < dsc.data_size; i++) sum = sum + px[i];
    lv_free(px);
    return 0;
}
