// Graphics layer: image files (our header format and PNG), the image cache, and the image, canvas and
// QR code classes.
#include <string.h>

#include "gfx/lv_image.h"
#include "gfx_private.h"

#include <qrcodegen/qrcodegen.h>

// PNG decoding: only PNG, from memory, on the layer's heap.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_THREAD_LOCALS
#define STBI_NO_FAILURE_STRINGS
// stb_image refuses a PNG wider or taller than this, a tighter bound than the 0xFFFF test in
// load_png.
#define STBI_MAX_DIMENSIONS 4096
#define STBI_ASSERT(x) LV_ASSERT(x)
#define STBI_MALLOC(size) lv_malloc(size)
#define STBI_REALLOC(p, size) lv_realloc(p, size)
// Since stb_image allocates and frees through the layer's heap, stbi_image_free in load_png ends
// up in lv_free.
#define STBI_FREE(p) lv_free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#endif
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

// Also the number of bytes read before the file kind is known, so it must stay at least 8, the
// length of the PNG signature. A file shorter than this fails in either format.
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kPaletteSize = 8;  // I1: two entries of blue, green, red, alpha
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Gate for the format byte of a header: anything else makes lv_image_header_data_size return 0, so
// the image is refused.
bool known_format(uint32_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_ARGB8888: return true;
        default: return false;
    }
}

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// The casts come before the shifts because a byte promotes to int, and shifting one of 0x80 or
// more left by 24 would not fit a signed int. Reading byte by byte also needs no alignment.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The whole request or a failure: drivers may report OK with fewer bytes.
bool read_exact(lv_fs_file_t* f, void* buf, uint32_t n) {
    uint32_t br = 0;
    return lv_fs_read(f, buf, n, &br) == LV_FS_RES_OK && br == n;
}

// A decoded image the cache owns.
struct Entry {
    // Valid only while the entry is listed; cache_unlink leaves it as it was.
    Entry* next;
    // Own copy of the path, in the form cache_key gives it.
    char* path;
    // Its data pointer refers to the same memory as the data field, so the two live and die
    // together.
    lv_image_dsc_t dsc;
    uint8_t* data;
    // Number of image objects holding the entry. cache_acquire adds one and cache_release takes
    // one off; an entry above 0 is never trimmed.
    uint32_t refs;
    // Value of cache_clock at the latest acquire, not at the release, so an image shown for a long
    // time can be the first to go once it is let go.
    uint32_t last_use;
    bool listed;  // still found by its path (not dropped)
};

// Singly linked list of the listed entries, newest load first. A dropped entry that is still shown
// is reachable only through the objects holding it.
Entry* cache_head;
uint32_t cache_clock;

// Frees the entry only; a listed one must be unlinked first or the list would keep a dangling
// pointer.
void entry_free(Entry* e) {
    lv_free(e->path);
    lv_free(e->data);
    lv_free(e);
}

// Walks with a pointer to the link itself, so the head needs no special case. The entry is not
// freed: with listed false, the last cache_release does that if objects still hold it.
void cache_unlink(Entry* e) {
    for (Entry** p = &cache_head; *p != nullptr; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            e->listed = false;
            return;
        }
    }
}

// Unreferenced entries beyond the cache size go, least recently used first.
void cache_trim() {
    // Each pass sums the idle pixels afresh and evicts one entry. Entries in use do not count
    // against the limit, and a single idle image larger than the whole cache is evicted too.
    while (true) {
        uint32_t idle = 0;
        Entry* oldest = nullptr;
        for (Entry* e = cache_head; e != nullptr; e = e->next) {
            if (e->refs > 0) continue;
            idle += e->dsc.data_size;
            if (oldest == nullptr || e->last_use < oldest->last_use) oldest = e;
        }
        if (idle <= LV_IMAGE_CACHE_SIZE || oldest == nullptr) return;
        cache_unlink(oldest);
        entry_free(oldest);
    }
}

// ---- PNG ----

uint32_t crc32_update(uint32_t crc, const uint8_t* p, uint32_t n) {
    crc = ~crc;
    for (uint32_t i = 0; i < n; i++) {
        crc ^= p[i];
        // 0u minus the low bit is all ones when that bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Every chunk complete and with its CRC right, IHDR first, IEND last.
bool png_chunks_ok(const uint8_t* buf, uint32_t len) {
    // Starts behind the 8-byte signature, which load_png has already compared.
    uint32_t pos = 8;
    bool first = true;
    // A chunk is length (4), type (4), n bytes of data and CRC (4), 12 + n in all. This condition
    // also keeps the subtraction in the next check from going below zero.
    while (pos + 12 <= len) {
        uint32_t n = be32(buf + pos);
        // Written as a subtraction because pos + 12 + n could wrap for a huge length read from the
        // file.
        if (n > len - pos - 12) return false;
        const uint8_t* type = buf + pos + 4;
        if (first && memcmp(type, "IHDR", 4) != 0) return false;
        first = false;
        // The CRC covers the type and the data but not the length, hence n + 4 bytes from type.
        if (crc32_update(0, type, n + 4) != be32(buf + pos + 8 + n)) return false;
        pos += 12 + n;
        // Bytes after IEND make the file invalid, just as a file that runs out before IEND does.
        if (memcmp(type, "IEND", 4) == 0) return pos == len;
    }
    return false;
}

// Reads the whole file into a temporary buffer, checks it, decodes it and converts the pixels to
// the layer's byte order. On success out->data is a new allocation that passes to the caller; on
// failure out is untouched and nothing stays allocated.
bool load_png(lv_fs_file_t* f, Entry* out) {
    // The file's length, then all of it: a PNG is decoded from memory.
    uint32_t size = 0;
    if (lv_fs_seek(f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(f, &size) != LV_FS_RES_OK) return false;
    // The smallest file is 45 bytes: signature 8, IHDR chunk 12 + 13 = 25, empty IEND chunk 12.
    // This minimum also covers the header reads at offsets 16 to 23 below.
    if (size < 8 + 25 + 12 || size > 2 * LV_IMAGE_MAX_DECODED_SIZE) return false;
    // image_decode_file has already consumed the first bytes, and the seek to the end moved on
    // further, so the read must start over from 0.
    if (lv_fs_seek(f, 0, LV_FS_SEEK_SET) != LV_FS_RES_OK) return false;
    auto* buf = static_cast<uint8_t*>(lv_malloc(size));
    bool ok = read_exact(f, buf, size) && memcmp(buf, kPngSignature, 8) == 0 && png_chunks_ok(buf, size);
    if (ok) {
        // The cap from the header, before anything is decoded (three bytes a pixel at the least).
        uint32_t w = be32(buf + 16), h = be32(buf + 20);
        // IHDR is the first chunk, so its data begins at 8 + 4 + 4 = 16 with the width, then the
        // height at 20. The 64-bit product cannot wrap: 65535 x 65535 x 3 exceeds 32 bits.
        ok = w >= 1 && h >= 1 && w <= 0xFFFF && h <= 0xFFFF &&
             static_cast<uint64_t>(w) * h * 3 <= LV_IMAGE_MAX_DECODED_SIZE;
    }
    int w = 0, h = 0, comp = 0;
    // The last argument 0 keeps the file's own channel count in comp: 1 grey, 2 grey and alpha, 3
    // RGB, 4 RGBA.
    uint8_t* px = ok ? stbi_load_from_memory(buf, static_cast<int>(size), &w, &h, &comp, 0) : nullptr;
    lv_free(buf);
    if (px == nullptr) return false;
    bool has_alpha = false;
    uint32_t n = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    if (comp == 2 || comp == 4) {
        // Alpha is the last channel in both cases. The scan stops at the first pixel that is not
        // opaque; a fully opaque image is stored as RGB888 and saves a byte a pixel.
        for (uint32_t i = 0; i < n && !has_alpha; i++) has_alpha = px[i * comp + comp - 1] != 255;
    }
    lv_color_format_t cf = has_alpha ? LV_COLOR_FORMAT_ARGB8888 : LV_COLOR_FORMAT_RGB888;
    uint32_t bpp = lv_color_format_get_size(cf);
    // The earlier cap assumed three bytes a pixel, while ARGB8888 needs four: 100 x 100 passes
    // there as 30000 bytes but counts here as 40000.
    if (n * bpp > LV_IMAGE_MAX_DECODED_SIZE) {
        stbi_image_free(px);
        return false;
    }
    auto* data = static_cast<uint8_t*>(lv_malloc(n * bpp));
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* s = px + i * comp;
        // Grey images have one colour channel, which is repeated for red, green and blue.
        uint8_t r = s[0], g = comp >= 3 ? s[1] : s[0], b = comp >= 3 ? s[2] : s[0];
        uint8_t a = comp == 4 ? s[3] : (comp == 2 ? s[1] : 255);
        uint8_t* d = data + i * bpp;
        // stb_image delivers red first; the layer stores blue first.
        d[0] = b;
        d[1] = g;
        d[2] = r;
        if (bpp == 4) d[3] = a;
    }
    stbi_image_free(px);
    out->data = data;
    out->dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    out->dsc.header.cf = cf;
    out->dsc.header.w = static_cast<uint32_t>(w);
    out->dsc.header.h = static_cast<uint32_t>(h);
    out->dsc.header.stride = static_cast<uint32_t>(w) * bpp;
    out->dsc.data_size = n * bpp;
    out->dsc.data = data;
    return true;
}

// ---- our image file ----

bool load_image_file(lv_fs_file_t* f, const uint8_t* head, Entry* out) {
    lv_image_header_t header;
    memset(&header, 0, sizeof(header));
    header.magic = head[0];
    header.cf = head[1];
    header.flags = le16(head + 2);
    header.w = le16(head + 4);
    header.h = le16(head + 6);
    header.stride = le16(head + 8);
    // Checks magic, format, dimensions and stride as well; 0 covers every such fault, so nothing
    // is allocated for a bad header.
    uint32_t data_size = lv_image_header_data_size(&header);
    if (data_size == 0 || data_size > LV_IMAGE_MAX_DECODED_SIZE) return false;
    auto* data = static_cast<uint8_t*>(lv_malloc(data_size));
    uint8_t extra = 0;
    uint32_t br = 1;
    // Exactly header and pixels: one more byte is a fault as much as one less.
    bool ok = read_exact(f, data, data_size) && lv_fs_read(f, &extra, 1, &br) == LV_FS_RES_OK && br == 0;
    if (!ok) {
        lv_free(data);
        return false;
    }
    out->data = data;
    out->dsc.header = header;
    out->dsc.data_size = data_size;
    out->dsc.data = data;
    return true;
}

// Decodes the file and puts a new entry at the head of the list. Returns NULL on failure and
// caches nothing, so a missing file is tried again at the next request.
Entry* load(const char* path) {
    auto* e = static_cast<Entry*>(lv_malloc(sizeof(Entry)));
    e->data = gfx::image_decode_file(path, &e->dsc);
    if (e->data == nullptr) {
        lv_free(e);
        return nullptr;
    }
    e->path = lv_strdup(path);
    e->listed = true;
    e->next = cache_head;
    cache_head = e;
    return e;
}

// "C:/ext/x" and "/ext/x" are one file: the cache keys paths without the default drive letter.
const char* cache_key(const char* path) {
    if (path[0] == LV_FS_DEFAULT_DRIVE_LETTER && path[1] == ':') return path + 2;
    return path;
}

// Finds or loads the entry and takes a reference, which the caller must give back with
// cache_release. Loading does not trim: the cache shrinks only on a release.
Entry* cache_acquire(const char* path) {
    path = cache_key(path);
    Entry* e = nullptr;
    for (Entry* c = cache_head; c != nullptr && e == nullptr; c = c->next) {
        if (strcmp(c->path, path) == 0) e = c;
    }
    if (e == nullptr) e = load(path);
    if (e == nullptr) return nullptr;
    e->refs++;
    e->last_use = ++cache_clock;
    return e;
}

void cache_release(Entry* e) {
    if (e == nullptr) return;
    e->refs--;
    // A dropped entry is off the list, so cache_trim would never find it; its last holder has to
    // free it here.
    if (e->refs == 0 && !e->listed) {
        entry_free(e);
        return;
    }
    cache_trim();
}

// Tells a path from a descriptor by the first byte: printable ASCII means a path. A path starting
// with any other byte, such as a UTF-8 lead byte, would be taken for a descriptor.
bool src_is_path(const void* src) {
    auto first = *static_cast<const uint8_t*>(src);
    return first >= 0x20 && first < 0x7F;  // a descriptor starts with its magic
}

// ---- the image class ----

struct Image {
    // Must stay the first member: as_image casts the object pointer straight to Image. Canvas and
    // QrCode nest their base first for the same reason.
    lv_obj_t obj;
    // A caller's descriptor is not copied, so it and its pixels must outlive their use here.
    const lv_image_dsc_t* dsc;  // what is shown (a cache entry's, or the caller's descriptor)
    // Set only for a path that loaded; it holds one reference on the cache entry that dsc points
    // into.
    Entry* entry;
    uint8_t align;
};

Image* as_image(const lv_obj_t* obj) { return reinterpret_cast<Image*>(const_cast<lv_obj_t*>(obj)); }

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) { lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE); }

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Image* img = as_image(obj);
    cache_release(img->entry);
    img->entry = nullptr;
    img->dsc = nullptr;
}

// Places the image in the content box by its alignment and draws it clipped to that box. Any
// alignment other than stretch and centre puts it at the top left in its natural size.
void image_draw(Image* img, lv_layer_t* layer) {
    const lv_image_dsc_t* dsc = img->dsc;
    if (dsc == nullptr) return;
    lv_obj_t* obj = &img->obj;
    lv_area_t box;
    gfx::obj_content_box(obj, &box);
    int32_t w = static_cast<int32_t>(dsc->header.w), h = static_cast<int32_t>(dsc->header.h);
    // Area corners are inclusive, hence the - 1.
    lv_area_t area{box.x1, box.y1, box.x1 + w - 1, box.y1 + h - 1};
    if (img->align == LV_IMAGE_ALIGN_STRETCH) {
        area = box;
    } else if (img->align == LV_IMAGE_ALIGN_CENTER) {
        // A box 100 wide and an image 40 wide give a shift of 30. With the sizes swapped the shift
        // is -30, and the overhang on both sides is clipped off below.
        gfx::area_move(&area, (lv_area_get_width(&box) - w) / 2, (lv_area_get_height(&box) - h) / 2);
    }
    static constexpr lv_style_prop_t kProps[] = {LV_STYLE_IMAGE_OPA, LV_STYLE_IMAGE_RECOLOR_OPA,
                                                 LV_STYLE_IMAGE_RECOLOR, LV_STYLE_TEXT_COLOR};
    lv_style_value_t v[4];
    // The values come back in the order of kProps, so the indices into v below depend on that
    // array.
    gfx::obj_get_style_props(obj, LV_PART_MAIN, kProps, 4, v);
    lv_draw_image_dsc_t d;
    lv_draw_image_dsc_init(&d);
    d.src = dsc;
    d.opa = static_cast<lv_opa_t>(v[0].num);
    d.recolor_opa = static_cast<lv_opa_t>(v[1].num);
    // A8 icons take the recolour, or the text colour when there is none.
    d.recolor = d.recolor_opa > 0 || dsc->header.cf != LV_COLOR_FORMAT_A8 ? v[2].color : v[3].color;
    // The layer's clip is narrowed for this one call and put back even if the intersection is
    // empty, because later drawing on the layer uses it.
    lv_area_t saved = layer->clip_area;
    if (gfx::area_intersect(&layer->clip_area, &saved, &box)) lv_draw_image(layer, &d, &area);
    layer->clip_area = saved;
}

void image_event(const lv_obj_class_t* cls, lv_event_t* e) {
    if (lv_obj_event_base(cls, e) != LV_RESULT_OK) return;
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    Image* img = as_image(obj);
    if (lv_event_get_code(e) == LV_EVENT_GET_SELF_SIZE) {
        if (img->dsc == nullptr) return;
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        int32_t w = static_cast<int32_t>(img->dsc->header.w), h = static_cast<int32_t>(img->dsc->header.h);
        // Only ever raises the size, so a larger one already reported by the base class stays.
        if (w > size->x) size->x = w;
        if (h > size->y) size->y = h;
    } else if (lv_event_get_code(e) == LV_EVENT_DRAW_MAIN) {
        image_draw(img, lv_event_get_layer(e));
    }
}

// ---- the canvas class ----

struct Canvas {
    Image img;
    lv_draw_buf_t own_buf;  // over a buffer given by lv_canvas_set_buffer
    lv_draw_buf_t* draw_buf;
    lv_image_dsc_t dsc;  // the image over the draw buffer
};

Canvas* as_canvas(const lv_obj_t* obj) { return reinterpret_cast<Canvas*>(const_cast<lv_obj_t*>(obj)); }

}  // namespace

namespace gfx {

// Picks the loader by the signature in the first bytes. It does not touch the cache: the caller
// owns the returned pixels, dsc->data points to them, and *dsc is written only on success.
uint8_t* image_decode_file(const char* path, lv_image_dsc_t* dsc) {
    lv_fs_file_t f;
    if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        LV_LOG_WARN("cannot open image %s", path);
        return nullptr;
    }
    Entry e;
    memset(&e, 0, sizeof(e));
    uint8_t head[kHeaderSize];
    bool ok = read_exact(&f, head, kHeaderSize);
    if (ok) ok = memcmp(head, kPngSignature, 8) == 0 ? load_png(&f, &e) : load_image_file(&f, head, &e);
    lv_fs_close(&f);
    if (!ok) {
        LV_LOG_WARN("image %s: unknown format, bad header or too large", path);
        return nullptr;
    }
    *dsc = e.dsc;
    return e.data;
}

// Frees every listed entry whatever its reference count, so no image object may still hold one
// when this runs.
void image_cache_deinit() {
    while (cache_head != nullptr) {
        Entry* next = cache_head->next;
        entry_free(cache_head);
        cache_head = next;
    }
}
}  // namespace gfx

// Returns 0 for an invalid header. A stride above the minimum is accepted as row padding: stride
// 32 and 5 rows give 160 bytes, or 168 for I1 with its palette.
uint32_t lv_image_header_data_size(const lv_image_header_t* header) {
    if (header->magic != LV_IMAGE_HEADER_MAGIC || !known_format(header->cf) || header->w < 1 || header->h < 1) return 0;
    uint32_t min_stride = lv_draw_buf_width_to_stride(header->w, static_cast<lv_color_format_t>(header->cf));
    if (header->stride < min_stride) return 0;
    uint32_t rows = static_cast<uint32_t>(header->stride) * static_cast<uint32_t>(header->h);  // at most 2^32 - 2^17
    return rows + (header->cf == LV_COLOR_FORMAT_I1 ? kPaletteSize : 0);
}

// A path drops one entry, NULL drops them all. Objects showing a dropped image keep its old
// pixels; the next lv_image_set_src with that path reads the file again.
void lv_image_cache_drop(const void* src) {
    if (src != nullptr && !src_is_path(src)) return;  // descriptors are never cached
    const char* key = src != nullptr ? cache_key(static_cast<const char*>(src)) : nullptr;
    for (Entry* e = cache_head; e != nullptr;) {
        // Taken before the entry may be freed below.
        Entry* next = e->next;
        if (key == nullptr || strcmp(e->path, key) == 0) {
            cache_unlink(e);
            if (e->refs == 0) entry_free(e);  // else the objects showing it free it when they let go
        }
        e = next;
    }
}

constinit const lv_obj_class_t lv_image_class = gfx::widget_class(
    "image", &lv_obj_class, image_constructor, image_destructor, image_event, sizeof(Image), LV_SIZE_CONTENT);

lv_obj_t* lv_image_create(lv_obj_t* parent) { return gfx::obj_create(&lv_image_class, parent); }

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    LV_ASSERT_NULL(obj);
    Image* img = as_image(obj);
    // The old entry is released only after the new one is acquired. Setting the same path again
    // then reuses the entry instead of evicting and reloading it, and src may even be the path
    // returned by lv_image_get_src.
    Entry* old = img->entry;
    img->entry = nullptr;
    img->dsc = nullptr;
    if (src != nullptr && src_is_path(src)) {
        img->entry = cache_acquire(static_cast<const char*>(src));
        // If the file cannot be loaded, dsc stays NULL and the object draws nothing.
        if (img->entry != nullptr) img->dsc = &img->entry->dsc;
    } else if (src != nullptr) {
        auto* dsc = static_cast<const lv_image_dsc_t*>(src);
        if (dsc->header.magic == LV_IMAGE_HEADER_MAGIC && dsc->data != nullptr) img->dsc = dsc;
    }
    cache_release(old);
    lv_obj_invalidate(obj);
    // The natural size may have changed, and with it an object sized by its content.
    gfx::obj_mark_layout_dirty(obj);
}

const void* lv_image_get_src(lv_obj_t* obj) {
    Image* img = as_image(obj);
    // This is the cache's copy of the path, without the default drive letter, and it lives only as
    // long as the entry does.
    if (img->entry != nullptr) return img->entry->path;
    return img->dsc;
}

void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
    as_image(obj)->align = static_cast<uint8_t>(align);
    lv_obj_invalidate(obj);
}

void lv_image_set_antialias(lv_obj_t* obj, bool antialias) {
    (void)obj;
    (void)antialias;  // stretching is nearest neighbour either way
}

// ---- canvas ----

constinit const lv_obj_class_t lv_canvas_class =
    gfx::widget_class("canvas", &lv_image_class, nullptr, nullptr, nullptr, sizeof(Canvas), 0);

lv_obj_t* lv_canvas_create(lv_obj_t* parent) { return gfx::obj_create(&lv_canvas_class, parent); }

// Shows the buffer as an image without copying pixels. The geometry is copied now, so this must be
// called again if the buffer's size, stride or data pointer changes. The buffer must outlive its
// use by the canvas.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    LV_ASSERT_NULL(obj);
    LV_ASSERT_NULL(draw_buf);
    Canvas* c = as_canvas(obj);
    c->draw_buf = draw_buf;
    memset(&c->dsc, 0, sizeof(c->dsc));
    c->dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    c->dsc.header.cf = draw_buf->cf;
    c->dsc.header.flags = draw_buf->flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
    c->dsc.header.w = draw_buf->w;
    c->dsc.header.h = draw_buf->h;
    c->dsc.header.stride = draw_buf->stride;
    c->dsc.data_size = draw_buf->data_size;
    c->dsc.data = draw_buf->data;
    lv_image_set_src(obj, &c->dsc);
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    LV_ASSERT_NULL(obj);
    Canvas* c = as_canvas(obj);
    // The caller's memory must hold h rows of this stride, which may be more than the bare pixel
    // bytes of a row.
    uint32_t stride = lv_draw_buf_width_to_stride(static_cast<uint32_t>(w), cf);
    lv_draw_buf_init(&c->own_buf, static_cast<uint32_t>(w), static_cast<uint32_t>(h), cf, stride, buf,
                     stride * static_cast<uint32_t>(h));
    lv_canvas_set_draw_buf(obj, &c->own_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) { return as_canvas(obj)->draw_buf; }

// Overwrites each pixel rather than blending. L8 and RGB888 ignore opa, and A8 ignores the colour.
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* b = as_canvas(obj)->draw_buf;
    LV_ASSERT_MSG(b != nullptr, "the canvas has no buffer");
    bool premult = (b->flags & LV_DRAW_BUF_FLAGS_PREMULTIPLIED) != 0;
    for (uint32_t y = 0; y < b->h; y++) {
        uint8_t* row = b->data + y * b->stride;
        for (uint32_t x = 0; x < b->w; x++) {
            switch (b->cf) {
                case LV_COLOR_FORMAT_L8: row[x] = lv_color_luminance(color); break;
                case LV_COLOR_FORMAT_A8: row[x] = opa; break;
                case LV_COLOR_FORMAT_RGB888:
                    row[x * 3] = color.blue;
                    row[x * 3 + 1] = color.green;
                    row[x * 3 + 2] = color.red;
                    break;
                case LV_COLOR_FORMAT_ARGB8888: {
                    uint8_t* p = row + x * 4;
                    // Adding 127 rounds to the nearest value: 100 at opacity 129 is (12900 + 127)
                    // / 255 = 51, where plain division would give 50.
                    auto m = [&](uint8_t v) { return premult ? static_cast<uint8_t>((v * opa + 127) / 255) : v; };
                    p[0] = m(color.blue);
                    p[1] = m(color.green);
                    p[2] = m(color.red);
                    p[3] = opa;
                    break;
                }
                default: LV_ASSERT_MSG(false, "no fill for this format");
            }
        }
    }
    lv_obj_invalidate(obj);
}

// Begins drawing into the canvas's buffer; lv_canvas_finish_layer must follow to complete it and
// have the object redrawn.
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
    lv_draw_buf_t* b = as_canvas(obj)->draw_buf;
    LV_ASSERT_MSG(b != nullptr, "the canvas has no buffer");
    lv_layer_init(layer, b);
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
    lv_draw_layer_finish(layer);
    lv_obj_invalidate(obj);
}

// ---- QR code: a canvas whose pixels are the symbol ----

namespace {

constexpr int kQrMaxVersion = 15;  // LV_QRCODE_MAX_DATA bytes fit at level L well below it

struct QrCode {
    Canvas canvas;
    uint8_t* buf;  // palette (light, dark) and size x size bits
    int32_t size;
    lv_color_t dark, light;
};

QrCode* as_qr(const lv_obj_t* obj) { return reinterpret_cast<QrCode*>(const_cast<lv_obj_t*>(obj)); }

// Writes the colours into the palette at the start of the buffer: index 0 is light, 1 is dark. The
// bits stay as they are, so a colour change keeps the symbol. Before a buffer exists this does
// nothing, and lv_qrcode_set_size applies the stored colours later.
void qr_palette(QrCode* q) {
    if (q->buf == nullptr) return;
    const lv_color_t colors[2] = {q->light, q->dark};
    for (int i = 0; i < 2; i++) {
        q->buf[i * 4] = colors[i].blue;
        q->buf[i * 4 + 1] = colors[i].green;
        q->buf[i * 4 + 2] = colors[i].red;
        q->buf[i * 4 + 3] = 0xFF;
    }
}

void qr_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    QrCode* q = as_qr(obj);
    q->dark = lv_color_black();
    q->light = lv_color_white();
}

void qr_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    QrCode* q = as_qr(obj);
    lv_free(q->buf);
    q->buf = nullptr;
}

}  // namespace

constinit const lv_obj_class_t lv_qrcode_class =
    gfx::widget_class("qrcode", &lv_canvas_class, qr_constructor, qr_destructor, nullptr, sizeof(QrCode), 0);

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) { return gfx::obj_create(&lv_qrcode_class, parent); }

// Replaces the buffer, so a symbol drawn before is lost and lv_qrcode_update has to follow. The
// canvas must be pointed at the new memory in the same call because the old block is freed.
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    LV_ASSERT_NULL(obj);
    LV_ASSERT_MSG(size > 0 && size <= 0xFFFF, "a QR code size in pixels");
    QrCode* q = as_qr(obj);
    uint32_t stride = lv_draw_buf_width_to_stride(static_cast<uint32_t>(size), LV_COLOR_FORMAT_I1);
    uint32_t bytes = kPaletteSize + stride * static_cast<uint32_t>(size);
    lv_free(q->buf);
    q->buf = static_cast<uint8_t*>(lv_malloc(bytes));  // all light until updated
    q->size = size;
    qr_palette(q);
    Canvas* c = &q->canvas;
    lv_draw_buf_init(&c->own_buf, static_cast<uint32_t>(size), static_cast<uint32_t>(size), LV_COLOR_FORMAT_I1, stride,
                     q->buf, bytes);
    lv_canvas_set_draw_buf(obj, &c->own_buf);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    QrCode* q = as_qr(obj);
    q->dark = color;
    qr_palette(q);
    lv_obj_invalidate(obj);
}

void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    QrCode* q = as_qr(obj);
    q->light = color;
    qr_palette(q);
    lv_obj_invalidate(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    LV_ASSERT_NULL(obj);
    QrCode* q = as_qr(obj);
    // Without a size set, the code gets 100 x 100 pixels, even if the data is then refused.
    if (q->buf == nullptr) lv_qrcode_set_size(obj, 100);
    if (data == nullptr || data_len == 0 || data_len > LV_QRCODE_MAX_DATA) return LV_RESULT_INVALID;
    constexpr size_t kLen = qrcodegen_BUFFER_LEN_FOR_VERSION(kQrMaxVersion);
    // One block for two buffers of equal size: the encoder's input and scratch space, then the
    // finished symbol.
    auto* work = static_cast<uint8_t*>(lv_malloc(2 * kLen));
    uint8_t* temp = work;
    uint8_t* qr = work + kLen;
    bool ok = false;
    const qrcodegen_Ecc levels[] = {qrcodegen_Ecc_MEDIUM, qrcodegen_Ecc_LOW};
    for (qrcodegen_Ecc ecc : levels) {
        // The encoder uses its input buffer as scratch space, so the data must be copied in again
        // for the second try.
        memcpy(temp, data, data_len);
        ok = qrcodegen_encodeBinary(temp, data_len, qr, ecc, qrcodegen_VERSION_MIN, kQrMaxVersion, qrcodegen_Mask_AUTO,
                                    false);
        if (ok) break;
    }
    int modules = ok ? qrcodegen_getSize(qr) : 0;
    // Whole pixels per module: 100 pixels for 21 modules give 4. A symbol with more modules than
    // the size has pixels gives 0 and is refused, leaving the previous picture in place.
    int32_t scale = modules > 0 ? q->size / modules : 0;
    if (scale < 1) {
        lv_free(work);
        return LV_RESULT_INVALID;
    }
    uint32_t stride = q->canvas.own_buf.stride;
    uint8_t* px = q->buf + kPaletteSize;
    memset(px, 0, stride * static_cast<uint32_t>(q->size));
    // Centres the symbol; with 21 modules at scale 4 it is 84 pixels wide, so the margin is (100 -
    // 84) / 2 = 8. The rest stays light.
    int32_t margin = (q->size - modules * scale) / 2;
    for (int32_t y = 0; y < modules * scale; y++) {
        for (int32_t x = 0; x < modules * scale; x++) {
            if (!qrcodegen_getModule(qr, x / scale, y / scale)) continue;
            int32_t px_x = margin + x, px_y = margin + y;
            // The leftmost pixel is the highest bit of a byte: px_x = 10 sets 0x80 >> 2 = 0x20 in
            // byte 1 of the row.
            px[static_cast<uint32_t>(px_y) * stride + static_cast<uint32_t>(px_x) / 8] |=
                static_cast<uint8_t>(0x80u >> (px_x % 8));
        }
    }
    lv_free(work);
    lv_obj_invalidate(obj);
    return LV_RESULT_OK;
}
