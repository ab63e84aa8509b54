// Graphics layer: the binary font loader. Bitmaps stay packed; a glyph is expanded to 8-bit coverage
// when the renderer asks for it, into one buffer of the font (the renderer draws one glyph at a time).
#include <string.h>

#include "gfx/lv_binfont.h"
#include "gfx_private.h"

namespace {

// Loads a font file into memory, checks it once and then serves glyphs straight from the loaded
// bytes. The layout is a header, a table of fixed-size entries sorted by code point, and the
// packed bitmaps. The renderer first asks for a glyph's metrics, which also yield its table index,
// and then passes that index back to get the coverage. The lookups do no bounds checks of their
// own and rely on what check established at load time.
constexpr uint32_t kHeader = 16;
constexpr uint32_t kEntry = 16;

// Owns file and expanded; table and bitmaps only point into file. The font member comes first so
// that lv_binfont_destroy can cast the public pointer back.
struct BinFont {
    lv_font_t font;
    uint8_t* file;
    uint32_t count;
    uint32_t bpp;
    uint32_t fallback_cp;
    const uint8_t* table;
    const uint8_t* bitmaps;
    uint8_t* expanded;  // the largest box of the font
};

// Built from single bytes, so neither alignment nor the byte order of the CPU matters.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Each row is padded to a whole byte: 10 pixels at 2 bits are 20 bits, so 3 bytes per row.
uint32_t glyph_bytes(uint32_t bpp, uint32_t w, uint32_t h) { return (w * bpp + 7) / 8 * h; }

// Binary search for the first entry not below cp, which works only on an ascending table. Returns
// -1 when that entry is past the end or holds another code point.
int32_t find(const BinFont* f, uint32_t cp) {
    uint32_t lo = 0, hi = f->count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (le32(f->table + mid * kEntry) < cp) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < f->count && le32(f->table + lo * kEntry) == cp ? static_cast<int32_t>(lo) : -1;
}

bool get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    auto* f = static_cast<const BinFont*>(font->dsc);
    int32_t i = find(f, letter);
    // A fallback code point of 0 means the font has none, and the missing letter is reported with
    // false.
    if (i < 0 && f->fallback_cp != 0) i = find(f, f->fallback_cp);
    if (i < 0) return false;
    const uint8_t* e = f->table + static_cast<uint32_t>(i) * kEntry;
    dsc->adv_w = static_cast<uint16_t>(le16(e + 4));
    dsc->box_w = e[6];
    dsc->box_h = e[7];
    dsc->ofs_x = static_cast<int8_t>(e[8]);
    dsc->ofs_y = static_cast<int8_t>(e[9]);
    dsc->gid = static_cast<uint32_t>(i);
    return true;
}

// The result is valid until the next call for the same font, which overwrites the buffer.
const uint8_t* get_glyph_bitmap(const lv_font_t* font, const lv_font_glyph_dsc_t* dsc) {
    auto* f = static_cast<const BinFont*>(font->dsc);
    const uint8_t* e = f->table + dsc->gid * kEntry;
    uint32_t w = e[6], h = e[7];
    const uint8_t* src = f->bitmaps + le32(e + 12);
    uint32_t row_bytes = (w * f->bpp + 7) / 8;
    uint32_t max = (1u << f->bpp) - 1;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t bit = x * f->bpp;
            // The leftmost pixel sits in the highest bits. At 2 bits, pixel 5 starts at bit 10:
            // byte 1, shifted right by 8 - 2 - 2 = 4.
            uint32_t v = (src[y * row_bytes + bit / 8] >> (8 - f->bpp - bit % 8)) & max;
            // Stretches the value to 0..255; at 2 bits, max is 3 and a value of 2 becomes 170.
            f->expanded[y * w + x] = static_cast<uint8_t>(v * 255 / max);
        }
    }
    return f->expanded;
}

// Every number of the file against its size; the largest box for the expansion buffer.
bool check(const uint8_t* d, uint32_t size, uint32_t* max_box) {
    if (size < kHeader || memcmp(d, "KFNT", 4) != 0 || d[4] != 1) return false;
    uint32_t bpp = d[5];
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8) return false;
    uint32_t count = le16(d + 10);
    if (le16(d + 6) == 0 || count == 0) return false;
    // Dividing here, before count is multiplied, keeps the area computed next from wrapping below
    // zero.
    if (count > (size - kHeader) / kEntry) return false;
    uint32_t area = size - kHeader - count * kEntry;
    const uint8_t* table = d + kHeader;
    *max_box = 1;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = table + i * kEntry;
        if (i > 0 && le32(e) <= le32(e - kEntry)) return false;  // sorted, no repeats
        uint32_t bytes = glyph_bytes(bpp, e[6], e[7]);
        uint32_t ofs = le32(e + 12);
        // The offset is tested first, so area - ofs cannot wrap and let an oversized glyph
        // through.
        if (ofs > area || bytes > area - ofs) return false;
        if (static_cast<uint32_t>(e[6]) * e[7] > *max_box) *max_box = static_cast<uint32_t>(e[6]) * e[7];
    }
    return true;
}

}  // namespace

lv_font_t* lv_binfont_create(const char* path) {
    LV_ASSERT_NULL(path);
    lv_fs_file_t file;
    if (lv_fs_open(&file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        LV_LOG_WARN("cannot open font %s", path);
        return nullptr;
    }
    uint32_t size = 0, br = 0;
    uint8_t* data = nullptr;
    bool ok = lv_fs_seek(&file, 0, LV_FS_SEEK_END) == LV_FS_RES_OK && lv_fs_tell(&file, &size) == LV_FS_RES_OK &&
              size >= kHeader && size <= LV_BINFONT_MAX_FILE_SIZE &&
              lv_fs_seek(&file, 0, LV_FS_SEEK_SET) == LV_FS_RES_OK;
    if (ok) {
        data = static_cast<uint8_t*>(lv_malloc(size));
        ok = lv_fs_read(&file, data, size, &br) == LV_FS_RES_OK && br == size;
    }
    lv_fs_close(&file);
    uint32_t max_box = 0;
    // When reading failed, check is skipped, since data may still be null.
    if (!ok || !check(data, size, &max_box)) {
        LV_LOG_WARN("font %s: not a valid font file", path);
        lv_free(data);
        return nullptr;
    }
    auto* f = static_cast<BinFont*>(lv_malloc(sizeof(BinFont)));
    f->file = data;
    f->bpp = data[5];
    f->count = le16(data + 10);
    f->fallback_cp = le32(data + 12);
    f->table = data + kHeader;
    f->bitmaps = f->table + f->count * kEntry;
    f->expanded = static_cast<uint8_t*>(lv_malloc(max_box));
    f->font.get_glyph_dsc = get_glyph_dsc;
    f->font.get_glyph_bitmap = get_glyph_bitmap;
    f->font.line_height = static_cast<int32_t>(le16(data + 6));
    f->font.base_line = static_cast<int32_t>(le16(data + 8));
    // The glyph callbacks get back to the BinFont through this pointer.
    f->font.dsc = f;
    return &f->font;
}

void lv_binfont_destroy(lv_font_t* font) {
    if (font == nullptr) return;
    auto* f = reinterpret_cast<BinFont*>(font);
    LV_ASSERT_MSG(font->get_glyph_dsc == get_glyph_dsc, "not a font of the binary font loader");
    lv_free(f->expanded);
    lv_free(f->file);
    lv_free(f);
}
