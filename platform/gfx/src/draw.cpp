// Graphics layer: draw buffers, layers, draw tasks and the software renderer with its worker thread.
#include <math.h>
#include <string.h>

#include "gfx/lv_image.h"
#include "gfx_private.h"

using gfx::g;

// ---- draw buffers ----

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    // Rounds the bit count up to whole bytes, so formats below 8 bits per pixel fit too: 9 pixels
    // at 1 bit give (9 + 7) / 8 = 2 bytes, and 10 pixels at 24 bits give 30.
    return (w * lv_color_format_get_bpp(cf) + 7u) / 8u;
}

// Describes memory the caller provides; nothing is allocated. A stride of 0 means rows packed
// without padding. The memset leaves unaligned_data null, which is how a buffer set up here
// differs from one made by lv_draw_buf_create.
void lv_draw_buf_init(lv_draw_buf_t* buf, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride, void* data,
                      uint32_t data_size) {
    memset(buf, 0, sizeof(*buf));
    buf->w = w;
    buf->h = h;
    buf->cf = cf;
    buf->stride = stride != 0 ? stride : lv_draw_buf_width_to_stride(w, cf);
    buf->data = static_cast<uint8_t*>(data);
    buf->data_size = data_size;
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    auto* buf = static_cast<lv_draw_buf_t*>(lv_malloc(sizeof(lv_draw_buf_t)));
    // The default stride has to be worked out before the size, which is computed from it.
    if (stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    uint32_t size = stride * h;
    auto* data = static_cast<uint8_t*>(lv_malloc(size));
    lv_draw_buf_init(buf, w, h, cf, stride, data, size);
    // Must come after lv_draw_buf_init, which zeroes the whole struct. lv_draw_buf_destroy frees
    // the pixels through this pointer, not through data.
    buf->unaligned_data = data;
    return buf;
}

void lv_draw_buf_destroy(lv_draw_buf_t* buf) {
    if (buf == nullptr) return;
    lv_free(buf->unaligned_data);
    lv_free(buf);
}

void lv_draw_buf_set_flag(lv_draw_buf_t* buf, uint32_t flag) { buf->flags |= flag; }
void lv_draw_buf_clear_flag(lv_draw_buf_t* buf, uint32_t flag) { buf->flags &= ~flag; }

// ---- tasks ----

enum class TaskType : uint8_t { Rect, Label, Composite, Clear, Image };

// One queued drawing operation. The type decides which fields count: Rect, Label and Image read
// their union member, Composite reads src, opa, blend_mode and the mask, and Clear needs just
// target and area. Tasks hang in one list on the root layer, and the list order is the painting
// order.
struct lv_draw_task_t {
    lv_draw_task_t* next;
    TaskType type;
    bool heap;  // allocated on the heap (a layer of the caller's), else in the refresh's arena
    lv_layer_t* target;
    lv_area_t area;
    // The layer's clip area at the moment of queuing, so a later change to the layer's clip does
    // not affect tasks already in the list.
    lv_area_t clip;
    union {
        lv_draw_rect_dsc_t rect;
        lv_draw_label_dsc_t label;
        lv_draw_image_dsc_t image;
    };
    // The task's own copy of the label string. For heap tasks draw_layer_dispatch frees it
    // together with the task.
    char* text;
    lv_layer_t* src;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    lv_area_t mask_area;
    // 0 means the composite has no rounded mask, and mask_area is then ignored.
    int32_t mask_radius;
};

namespace {

// ---- refresh memory: an arena for tasks and texts, reset after each refresh, and a pool of layer
// buffers within LV_DRAW_LAYER_BUDGET; both keep their blocks, so a steady refresh allocates nothing ----

struct ArenaBlock {
    // Header at the start of each arena block. size and used count the bytes after the header, so
    // a block is full when they are equal.
    ArenaBlock* next;
    size_t size;
    size_t used;
};
ArenaBlock* arena_head;
constexpr size_t kArenaBlock = 8192;

// First fit: the blocks are searched from the head, and a new one is appended when none has room.
// Requests are rounded up to 16 bytes (20 becomes 32), which keeps each returned address as
// aligned as the block itself. Nothing is freed singly; arena_reset takes back everything at once.
void* arena_alloc(size_t n) {
    n = (n + 15) & ~static_cast<size_t>(15);
    constexpr size_t head = (sizeof(ArenaBlock) + 15) & ~static_cast<size_t>(15);
    ArenaBlock** link = &arena_head;
    for (ArenaBlock* b = arena_head; b != nullptr; b = b->next) {
        if (b->size - b->used >= n) {
            void* p = reinterpret_cast<uint8_t*>(b) + head + b->used;
            b->used += n;
            // The space may still hold bytes from an earlier refresh, and task_add does not set
            // every field (next and text, for example), so it has to be cleared before it is
            // handed out again.
            memset(p, 0, n);
            return p;
        }
        link = &b->next;
    }
    // A request above 8192 bytes gets a block of just its own size; smaller ones open a standard
    // block that later requests share.
    size_t size = n > kArenaBlock ? n : kArenaBlock;
    auto* b = static_cast<ArenaBlock*>(lv_malloc(head + size));
    b->size = size;
    b->used = n;
    *link = b;
    return reinterpret_cast<uint8_t*>(b) + head;
}

// Rewinds the blocks without freeing them. Every task, text and layer record taken from the arena
// is invalid afterwards, so the tasks must have been dispatched first.
void arena_reset() {
    for (ArenaBlock* b = arena_head; b != nullptr; b = b->next) b->used = 0;
}

void arena_free() {
    while (arena_head != nullptr) {
        ArenaBlock* next = arena_head->next;
        lv_free(arena_head);
        arena_head = next;
    }
}

// One reusable pixel buffer for child layers. It stays on the list whether free or taken; in_use
// tells which, and used_since_trim lets draw_refresh_end find the buffers a display no longer
// needs.
struct PoolBuf {
    PoolBuf* next;
    uint8_t* data;
    uint32_t size;
    bool in_use;
    bool used_since_trim;
    const lv_display_t* user;  // whose refresh took it last (NULL: outside a refresh)
};
PoolBuf* pool_head;
// Sum of size over all buffers on the list, free ones included. This is what is held against
// LV_DRAW_LAYER_BUDGET, so each insertion and removal must adjust it.
uint32_t pool_bytes;
// Set at the first refused layer so that the warning is logged once and not on each refresh.
bool pool_warned;

// Walks by the address of the link, so removing the head needs no special case. A buffer that is
// not on the list is left alone.
void pool_free_buf(PoolBuf* b) {
    for (PoolBuf** p = &pool_head; *p != nullptr; p = &(*p)->next) {
        if (*p == b) {
            *p = b->next;
            pool_bytes -= b->size;
            lv_free(b->data);
            lv_free(b);
            return;
        }
    }
}

// Hands out a buffer of at least size bytes, or null when the budget has no room for it. The
// pixels are whatever the last user left, so draw_layer_create_child queues a clear before
// anything is drawn.
PoolBuf* pool_acquire(uint32_t size) {
    PoolBuf* best = nullptr;
    for (PoolBuf* b = pool_head; b != nullptr; b = b->next) {
        // Best fit: with free buffers of 4000 and 9000 bytes, a request for 3000 takes the 4000
        // one and leaves the large one for a larger layer.
        if (!b->in_use && b->size >= size && (best == nullptr || b->size < best->size)) best = b;
    }
    if (best == nullptr) {
        // Too small free buffers make room for a new one.
        for (PoolBuf* b = pool_head; b != nullptr && pool_bytes + size > LV_DRAW_LAYER_BUDGET;) {
            // Read before the buffer may be freed below, since the link lives inside the freed
            // record.
            PoolBuf* next = b->next;
            if (!b->in_use) pool_free_buf(b);
            b = next;
        }
        // What still counts here belongs to layers in use and cannot be given up, so the request
        // is refused.
        if (pool_bytes + size > LV_DRAW_LAYER_BUDGET) return nullptr;
        best = static_cast<PoolBuf*>(lv_malloc(sizeof(PoolBuf)));
        best->data = static_cast<uint8_t*>(lv_malloc(size));
        best->size = size;
        best->next = pool_head;
        pool_head = best;
        pool_bytes += size;
    }
    best->in_use = true;
    // Protects the buffer from being trimmed at the next draw_refresh_end of the same display.
    best->used_since_trim = true;
    best->user = g.refreshing;
    return best;
}

// A child layer with everything it needs in one allocation: layer.draw_buf points at buf in the
// same record, and buf's pixels belong to pool. The records are chained from the root layer so
// that draw_layer_dispatch can give the buffers back.
struct TempLayer {
    lv_layer_t layer;
    lv_draw_buf_t buf;
    PoolBuf* pool;
    TempLayer* next;
};

// Follows the parents up to the layer that holds the task list. Tasks of all nested layers go into
// that single list, which keeps them in the order they were queued across layers.
lv_layer_t* root_of(lv_layer_t* layer) {
    while (layer->parent != nullptr) layer = layer->parent;
    return layer;
}

// The root layer decides where memory comes from: the arena, which is rewound as a whole, or the
// heap, where each task is freed one by one after dispatch.
void* task_mem(lv_layer_t* root, size_t n) { return root->in_arena ? arena_alloc(n) : lv_malloc(n); }

// Appends a task to the root's list. The area and clip are copied, so the caller's area may be a
// temporary. The type's own fields are left for the caller to fill in before the layer is
// dispatched.
lv_draw_task_t* task_add(lv_layer_t* layer, TaskType type, const lv_area_t* area) {
    lv_layer_t* root = root_of(layer);
    auto* t = static_cast<lv_draw_task_t*>(task_mem(root, sizeof(lv_draw_task_t)));
    // Remembered per task because draw_layer_dispatch may pass just heap tasks to lv_free; an
    // arena task lies in the middle of a block.
    t->heap = !root->in_arena;
    t->type = type;
    t->target = layer;
    t->area = *area;
    t->clip = layer->clip_area;
    if (root->task_tail != nullptr) {
        root->task_tail->next = t;
    } else {
        root->task_head = t;
    }
    root->task_tail = t;
    return t;
}

// ---- pixels ----

inline uint8_t mix8(uint32_t fg, uint32_t bg, uint32_t a) {
    // Adding 127 rounds the division by 255 to nearest. Mixing 200 over 100 at opacity 128 gives
    // (25600 + 12700 + 127) / 255 = 150. The ends are exact: a = 255 gives fg and a = 0 gives bg.
    return static_cast<uint8_t>((fg * a + bg * (255u - a) + 127u) / 255u);
}

// Product of two opacities on the 0..255 scale, where 255 is neutral: 128 with 128 gives (16384 +
// 127) / 255 = 64. Small products can round to 0, so callers test the result before drawing.
inline lv_opa_t opa_scale(uint32_t a, uint32_t b) { return static_cast<lv_opa_t>((a * b + 127u) / 255u); }

// Combines one channel of the existing pixel d with the source s, without regard to opacity;
// blend_px mixes the result in afterwards. Sums stop at 255 and differences at 0, so a channel
// does not wrap around.
inline uint8_t blend_ch(uint32_t d, uint32_t s, lv_blend_mode_t mode) {
    switch (mode) {
        case LV_BLEND_MODE_ADDITIVE: return static_cast<uint8_t>(d + s > 255 ? 255 : d + s);
        case LV_BLEND_MODE_SUBTRACTIVE: return static_cast<uint8_t>(d > s ? d - s : 0);
        case LV_BLEND_MODE_MULTIPLY: return static_cast<uint8_t>((d * s + 127u) / 255u);
        case LV_BLEND_MODE_DIFFERENCE: return static_cast<uint8_t>(d > s ? d - s : s - d);
        default: return static_cast<uint8_t>(s);
    }
}

// A layer's buffer unpacked for the inner loops. The area is in screen coordinates, so drawing
// code works in screen positions whatever part of the screen the buffer covers.
struct Target {
    uint8_t* data;
    uint32_t stride;
    uint32_t bpp;
    lv_color_format_t cf;
    lv_area_t area;  // screen area of the buffer

    explicit Target(const lv_layer_t* layer)
        : data(layer->draw_buf->data), stride(layer->draw_buf->stride),
          bpp(lv_color_format_get_size(layer->draw_buf->cf)), cf(layer->draw_buf->cf), area(layer->buf_area) {}

    // There is no bounds check: callers first intersect what they draw with area. For a buffer
    // starting at (10, 20) with stride 300 and 3 bytes per pixel, (12, 21) lies at offset 1 * 300
    // + 2 * 3 = 306.
    uint8_t* at(int32_t x, int32_t y) const {
        return data + static_cast<uint32_t>(y - area.y1) * stride + static_cast<uint32_t>(x - area.x1) * bpp;
    }
};

// Bytes of a pixel of the formats the renderer draws on.
template <lv_color_format_t CF>
constexpr uint32_t kBpp = CF == LV_COLOR_FORMAT_L8 ? 1 : (CF == LV_COLOR_FORMAT_RGB888 ? 3 : 4);

// Colour c at opacity a (1..255) in normal blending onto one pixel of format CF: the one formula of
// each format, which blend_px and every specialised loop share. At a = 255 mix8 gives the colour itself.
// A grey level l at opacity a onto an L8 pixel.
inline void put_grey(uint8_t* p, uint8_t l, uint32_t a) { p[0] = a == 255 ? l : mix8(l, p[0], a); }

template <lv_color_format_t CF>
inline void put_normal(uint8_t* p, lv_color_t c, uint32_t a) {
    if constexpr (CF == LV_COLOR_FORMAT_L8) {
        put_grey(p, lv_color_luminance(c), a);
    } else if constexpr (CF == LV_COLOR_FORMAT_RGB888) {
        if (a == 255) {
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        } else {
            p[0] = mix8(c.blue, p[0], a);
            p[1] = mix8(c.green, p[1], a);
            p[2] = mix8(c.red, p[2], a);
        }
    } else {
        static_assert(CF == LV_COLOR_FORMAT_ARGB8888);
        // Straight alpha; transparent pixels take the colour.
        uint32_t da = p[3];
        if (a == 255 || da == 0) {  // nothing of the old shows
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
            p[3] = static_cast<uint8_t>(a);
            return;
        }
        // Source-over for straight alpha: back is what the old pixel still contributes. With a =
        // 128 over da = 128, back is 128 * 127 / 255 = 63 and the new alpha is 191; a channel of
        // 200 over 100 becomes (25600 + 6300) / 191 = 167. Since a is at least 1, out_a cannot be
        // 0.
        uint32_t back = da * (255u - a) / 255u;
        uint32_t out_a = a + back;
        p[0] = static_cast<uint8_t>((c.blue * a + p[0] * back) / out_a);
        p[1] = static_cast<uint8_t>((c.green * a + p[1] * back) / out_a);
        p[2] = static_cast<uint8_t>((c.red * a + p[2] * back) / out_a);
        p[3] = static_cast<uint8_t>(out_a);
    }
}

// One pixel of colour c at opacity a (1..255) onto p.
inline void blend_px(lv_color_format_t cf, uint8_t* p, lv_color_t c, uint32_t a, lv_blend_mode_t mode) {
    if (mode == LV_BLEND_MODE_NORMAL) {
        switch (cf) {
            case LV_COLOR_FORMAT_L8: put_normal<LV_COLOR_FORMAT_L8>(p, c, a); return;
            case LV_COLOR_FORMAT_RGB888: put_normal<LV_COLOR_FORMAT_RGB888>(p, c, a); return;
            case LV_COLOR_FORMAT_ARGB8888: put_normal<LV_COLOR_FORMAT_ARGB8888>(p, c, a); return;
            default: return;
        }
    }
    switch (cf) {
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = lv_color_luminance(c);
            // The mode is applied at full strength first, and its result is then mixed with the
            // old value by opacity. Half opacity therefore gives half of the mode's effect.
            p[0] = mix8(blend_ch(p[0], l, mode), p[0], a);
            return;
        }
        case LV_COLOR_FORMAT_RGB888:
            p[0] = mix8(blend_ch(p[0], c.blue, mode), p[0], a);
            p[1] = mix8(blend_ch(p[1], c.green, mode), p[1], a);
            p[2] = mix8(blend_ch(p[2], c.red, mode), p[2], a);
            return;
        case LV_COLOR_FORMAT_ARGB8888: {
            // A blend mode acts on what is already there, transparent pixels take the colour.
            uint32_t da = p[3];
            uint8_t sb = c.blue, sg = c.green, sr = c.red;
            // With da = 0 there is no colour to combine with. back is then 0 as well, so the
            // formula below yields the plain colour with alpha a.
            if (da > 0) {
                sb = blend_ch(p[0], sb, mode);
                sg = blend_ch(p[1], sg, mode);
                sr = blend_ch(p[2], sr, mode);
            }
            uint32_t back = da * (255u - a) / 255u;
            uint32_t out_a = a + back;
            p[0] = static_cast<uint8_t>((sb * a + p[0] * back) / out_a);
            p[1] = static_cast<uint8_t>((sg * a + p[1] * back) / out_a);
            p[2] = static_cast<uint8_t>((sr * a + p[2] * back) / out_a);
            p[3] = static_cast<uint8_t>(out_a);
            return;
        }
        default: return;
    }
}

// n pixels of one colour at opacity opa, the mask (optional) scaling opa per pixel, in normal blending.
template <lv_color_format_t CF>
void span_normal(uint8_t* p, int32_t n, lv_color_t c, lv_opa_t opa, const uint8_t* mask) {
    if (mask == nullptr) {
        // A grey row is one repeated byte, so a memset fills it.
        if (opa == 255 && CF == LV_COLOR_FORMAT_L8) {
            memset(p, lv_color_luminance(c), static_cast<size_t>(n));
            return;
        }
        if (opa == 255) {  // every pixel is the colour: the first one, then copies of what is done
            put_normal<CF>(p, c, 255);
            size_t total = static_cast<size_t>(n) * kBpp<CF>;
            // The finished part doubles with each copy, and the last copy is cut to the rest. For
            // 5 pixels of 3 bytes (15 in total) the copies are 3, 6 and then 3 bytes. The first
            // pixel is written before any length check, so n must be at least 1; blend_span sees
            // to that.
            for (size_t done = kBpp<CF>; done < total; done *= 2) {
                memcpy(p + done, p, done < total - done ? done : total - done);
            }
            return;
        }
        for (int32_t i = 0; i < n; i++, p += kBpp<CF>) put_normal<CF>(p, c, opa);
        return;
    }
    for (int32_t i = 0; i < n; i++, p += kBpp<CF>) {
        uint32_t a = opa_scale(opa, mask[i]);
        // put_normal expects 1..255. At 0 it would still store the colour into a transparent
        // ARGB8888 pixel.
        if (a != 0) put_normal<CF>(p, c, a);
    }
}

// Blends one colour at opacity opa into n pixels of a row; mask (optional) scales opa per pixel.
void blend_span(const Target& t, int32_t x, int32_t y, int32_t n, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode,
                const uint8_t* mask) {
    if (opa == 0 || n <= 0) return;
    uint8_t* p = t.at(x, y);
    // The specialised loops and the loop below use the same put_normal formulas. g.draw_reference
    // forces the general loop, so a change to one path must keep the pixels of both equal.
    if (mode == LV_BLEND_MODE_NORMAL && !g.draw_reference) {
        switch (t.cf) {
            case LV_COLOR_FORMAT_L8: span_normal<LV_COLOR_FORMAT_L8>(p, n, c, opa, mask); return;
            case LV_COLOR_FORMAT_RGB888: span_normal<LV_COLOR_FORMAT_RGB888>(p, n, c, opa, mask); return;
            case LV_COLOR_FORMAT_ARGB8888: span_normal<LV_COLOR_FORMAT_ARGB8888>(p, n, c, opa, mask); return;
            default: break;
        }
    }
    for (int32_t i = 0; i < n; i++, p += t.bpp) {
        uint32_t a = mask != nullptr ? opa_scale(opa, mask[i]) : opa;
        if (a != 0) blend_px(t.cf, p, c, a, mode);
    }
}

// Coverage (0..255) of pixel (x, y) by a rounded rectangle.
uint8_t rr_coverage(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
    if (r <= 0) return 255;
    // Distances are measured from the pixel's centre, hence the half-pixel offset. left, right,
    // top and bottom below are the lines through the centres of the corner arcs.
    float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
    float left = static_cast<float>(a.x1 + r), right = static_cast<float>(a.x2 + 1 - r);
    float top = static_cast<float>(a.y1 + r), bottom = static_cast<float>(a.y2 + 1 - r);
    float dx = px < left ? left - px : (px > right ? px - right : 0.0f);
    float dy = py < top ? top - py : (py > bottom ? py - bottom : 0.0f);
    // A pixel displaced along one axis at most is outside the corner boxes, where the edge is
    // straight and the coverage full.
    if (dx == 0.0f || dy == 0.0f) return 255;
    // Approximates coverage by the distance to the arc, going from 1 to 0 over one pixel. With r =
    // 4 at the origin, pixel (1, 1) is 2.5 from the centre both ways: 4 - 3.536 + 0.5 = 0.964,
    // stored as 246. Pixel (0, 0) comes out negative and gives 0.
    float cov = static_cast<float>(r) - sqrtf(dx * dx + dy * dy) + 0.5f;
    if (cov <= 0.0f) return 0;
    if (cov >= 1.0f) return 255;
    return static_cast<uint8_t>(cov * 255.0f + 0.5f);
}

// Limits the radius to half the shorter side so that opposite corners do not overlap: a 10 x 6
// area asked for 100 gets 3. Negative radii become 0.
int32_t clamp_radius(int32_t r, const lv_area_t& a) {
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    int32_t m = (w < h ? w : h) / 2;
    return r > m ? m : (r < 0 ? 0 : r);
}

// rr_coverage of one rounded rectangle, each position in a corner box computed once: a pixel i
// columns and j rows from the edges of any corner is r - i - 0.5 and r - j - 0.5 away from the centre
// of its corner's arc in exact float sums, so the four corners share the top-left one's values.
struct CornerTable {
    static constexpr int32_t kMaxRadius = 32;
    uint16_t* cells = nullptr;  // top-left corner, row by row; 0xFFFF: not computed yet
    int32_t cap = 0;
    int32_t r = 0;
    bool ready = false;

    // For a rectangle of the (clamped) radius; radii past kMaxRadius are computed per pixel.
    void begin(int32_t radius) {
        // Cleared first, so that for each early return at() falls back to rr_coverage instead of
        // reading values of an earlier radius.
        ready = false;
        if (radius <= 0 || radius > kMaxRadius || g.draw_reference) return;
        int32_t n = radius * radius;
        // The table grows to the largest radius seen and is then kept, so repeated shapes need no
        // allocation.
        if (n > cap) {
            lv_free(cells);
            cells = static_cast<uint16_t*>(lv_malloc(static_cast<size_t>(n) * sizeof(uint16_t)));
            cap = n;
        }
        // Filling the bytes with 0xFF makes each 16-bit cell 0xFFFF, a value no coverage of 0..255
        // can take. The cells are filled in on demand by at().
        memset(cells, 0xFF, static_cast<size_t>(n) * sizeof(uint16_t));
        r = radius;
        ready = true;
    }

    // The radius argument serves the fallback; the table itself uses the r given to begin(), so
    // both must be the same radius for the same rectangle.
    uint8_t at(const lv_area_t& a, int32_t radius, int32_t x, int32_t y) {
        if (!ready) return rr_coverage(a, radius, x, y);
        if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
        // The left box before the right one and the top before the bottom, as rr_coverage takes them.
        int32_t i = x - a.x1 < r ? x - a.x1 : (a.x2 - x < r ? a.x2 - x : -1);
        int32_t j = y - a.y1 < r ? y - a.y1 : (a.y2 - y < r ? a.y2 - y : -1);
        if (i < 0 || j < 0) return 255;
        uint16_t& c = cells[j * r + i];
        // The value is computed for the mirrored position in the top-left corner, which then
        // serves all four corners.
        if (c == 0xFFFF) c = rr_coverage(a, r, a.x1 + i, a.y1 + j);
        return static_cast<uint8_t>(c);
    }

    void release() {
        lv_free(cells);
        *this = CornerTable{};
    }
};
// One table each for the outer and the inner rectangle, shared by all shapes. Constructing a Shape
// restarts them, so finish drawing one Shape before building the next. They are used while tasks
// execute.
CornerTable outer_corners, inner_corners;

// A rounded rectangle, less an optional inner one (a border), seen row by row: the coverage varies
// along x only in the corner boxes; elsewhere it is one value per run.
struct Shape {
    lv_area_t outer;
    int32_t r;
    bool has_inner;
    lv_area_t inner;
    int32_t rin;

    Shape(const lv_area_t& o, int32_t radius, bool hole, const lv_area_t& in, int32_t radius_in)
        : outer(o), r(radius), has_inner(hole), inner(in), rin(radius_in) {
        // Both radii must already be clamped to their rectangles. The tables then fill as rows are
        // asked for coverage.
        outer_corners.begin(r);
        if (has_inner) inner_corners.begin(rin);
    }

    // True for rows that cross the top or bottom corner boxes. In the other rows the outline is
    // straight, and coverage along x is constant between the cuts.
    static bool corner_row(const lv_area_t& a, int32_t r, int32_t y) { return r > 0 && (y < a.y1 + r || y > a.y2 - r); }

    uint8_t coverage(int32_t x, int32_t y) const {
        // What the inner rectangle covers is taken off the outer coverage, which leaves the ring
        // of a border with both edges smoothed. The clamp handles pixels the inner shape covers
        // more than the outer one.
        int32_t c = outer_corners.at(outer, r, x, y) - (has_inner ? inner_corners.at(inner, rin, x, y) : 0);
        return static_cast<uint8_t>(c < 0 ? 0 : c);
    }

    // Calls run(x, n, cov, mask) for the runs of row y inside [x1, x2]; mask is set where cov varies.
    // A row of a square shape without a hole is one run of full coverage.
    template <typename Run>
    void row(int32_t y, int32_t x1, int32_t x2, uint8_t* mask, Run run) const {
        if (r <= 0 && !has_inner && y >= outer.y1 && y <= outer.y2 && x1 >= outer.x1 && x2 <= outer.x2 &&
            !g.draw_reference) {
            if (x1 <= x2) run(x1, x2 - x1 + 1, 255, nullptr);
            return;
        }
        // At most six cuts are made: two for the outer corners, two for the inner sides and two
        // for the inner corners.
        int32_t cuts[10];
        int n = 0;
        auto cut = [&](int32_t v) {
            // A cut is the first column of a new run. One at or before x1, or past x2, would split
            // nothing within the requested range and is dropped.
            if (v > x1 && v <= x2) cuts[n++] = v;
        };
        bool oc = corner_row(outer, r, y);
        bool ic = has_inner && corner_row(inner, rin, y);
        if (oc) {
            // For an outer rectangle from 0 to 19 with r = 4, the cuts are 4 and 16. They split a
            // corner row into 0..3, 4..15 and 16..19, of which just the middle run has constant
            // coverage.
            cut(outer.x1 + r);
            cut(outer.x2 - r + 1);
        }
        if (has_inner) {
            cut(inner.x1);
            cut(inner.x2 + 1);
            if (ic) {
                cut(inner.x1 + rin);
                cut(inner.x2 - rin + 1);
            }
        }
        // Outer and inner cuts can interleave in either order, and the loop below needs them
        // ascending.
        for (int i = 1; i < n; i++) {  // a few values: insertion sort
            for (int j = i; j > 0 && cuts[j] < cuts[j - 1]; j--) {
                int32_t t = cuts[j];
                cuts[j] = cuts[j - 1];
                cuts[j - 1] = t;
            }
        }
        int32_t s = x1;
        for (int i = 0; i <= n; i++) {
            int32_t e = i < n ? cuts[i] - 1 : x2;
            // Two equal cuts give an empty run, which is skipped here.
            if (e < s) continue;
            // A run varies when it touches a corner box of the outer or the inner outline in this
            // row. Because of the cuts, one sample at s stands for the whole of any other run.
            bool vary = (oc && (s < outer.x1 + r || e > outer.x2 - r)) ||
                        (ic && ((s < inner.x1 + rin && e >= inner.x1) || (e > inner.x2 - rin && s <= inner.x2)));
            if (vary) {
                // The mask is written from index 0 for each run, so run() must use it before
                // returning. It needs room for the whole width from x1 to x2.
                for (int32_t x = s; x <= e; x++) mask[x - s] = coverage(x, y);
                // The coverage is in the mask, so cov is passed as 255; otherwise callers would
                // apply it twice.
                run(s, e - s + 1, 255, mask);
            } else {
                uint8_t cov = coverage(s, y);
                // Uncovered runs, such as the inside of a border, are not reported at all.
                if (cov != 0) run(s, e - s + 1, cov, nullptr);
            }
            s = e + 1;
        }
    }
};

// Colour and opacity of a two-stop gradient at position pos of len.
void grad_at(const lv_grad_dsc_t& gr, int32_t pos, int32_t len, lv_color_t* c, lv_opa_t* opa) {
    // Scales the position so that the first pixel is 0 and the last is 255. A length of 1 would
    // divide by zero and gives 0 instead.
    int32_t f = len > 1 ? pos * 255 / (len - 1) : 0;
    const lv_gradient_stop_t& s0 = gr.stops[0];
    // A single stop serves as both ends and gives one flat colour.
    const lv_gradient_stop_t& s1 = gr.stops_count > 1 ? gr.stops[1] : gr.stops[0];
    if (f <= s0.frac) {
        *c = s0.color;
        *opa = s0.opa;
        return;
    }
    if (f >= s1.frac) {
        *c = s1.color;
        *opa = s1.opa;
        return;
    }
    // Past both tests above, f lies strictly between the two stops, so span is greater than 0 and
    // the division below is valid.
    int32_t span = s1.frac - s0.frac;
    // mix is the share of the first stop. With stops at 0 and 255 and f = 64 it is 191, so about
    // three quarters of the first colour remain.
    uint8_t mix = static_cast<uint8_t>(255 - (f - s0.frac) * 255 / span);
    *c = lv_color_mix(s0.color, s1.color, mix);
    *opa = mix8(s0.opa, s1.opa, mix);
}

// Scratch rows of the worker thread, grown when needed and kept.
struct Scratch {
    uint8_t* mask = nullptr;
    lv_color_t* colors = nullptr;
    lv_opa_t* opas = nullptr;
    uint32_t* cols = nullptr;  // a scaled image's source column of each target column (bytes into a row)
    int32_t cap = 0;
    // Growing frees the old rows and does not copy them, so call it before filling any row. All
    // four rows share one capacity counted in pixels.
    void need(int32_t n) {
        if (n <= cap) return;
        release();
        mask = static_cast<uint8_t*>(lv_malloc(static_cast<size_t>(n)));
        colors = static_cast<lv_color_t*>(lv_malloc(static_cast<size_t>(n) * sizeof(lv_color_t)));
        opas = static_cast<lv_opa_t*>(lv_malloc(static_cast<size_t>(n)));
        cols = static_cast<uint32_t*>(lv_malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
        cap = n;
    }
    void release() {
        lv_free(mask);
        lv_free(colors);
        lv_free(opas);
        lv_free(cols);
        *this = Scratch{};
    }
};
// Shared by the exec functions. They run one after another, and each calls need() with its own
// drawn width before using the rows.
Scratch scratch;

// n pixels of their own colours and opacities in normal blending, at coverage cov or the mask's.
template <lv_color_format_t CF>
void colors_span_normal(uint8_t* p, int32_t n, const lv_color_t* colors, const lv_opa_t* opas, uint8_t cov,
                        const uint8_t* mask) {
    for (int32_t i = 0; i < n; i++, p += kBpp<CF>) {
        uint32_t alpha = opa_scale(opas[i], mask != nullptr ? mask[i] : cov);
        if (alpha != 0) put_normal<CF>(p, colors[i], alpha);
    }
}

// Draws the background and then the border over it. Geometry such as radius, gradient position and
// corners comes from the task's full area, while draw limits which pixels are touched, so a
// clipped redraw gives the same pixels as a full one.
void exec_rect(lv_draw_task_t* t) {
    Target target(t->target);
    const lv_draw_rect_dsc_t& d = t->rect;
    lv_area_t clip;
    if (!gfx::area_intersect(&clip, &t->clip, &target.area)) return;
    lv_area_t draw;
    if (!gfx::area_intersect(&draw, &clip, &t->area)) return;
    const lv_area_t& a = t->area;
    int32_t r = clamp_radius(d.radius, a);
    int32_t n = lv_area_get_width(&draw);
    scratch.need(n);

    // A gradient takes the place of bg_color and bg_opa together, which is why it draws even when
    // bg_opa is 0.
    bool grad = d.bg_grad.dir != LV_GRAD_DIR_NONE && d.bg_grad.stops_count > 0;
    if (d.bg_opa > 0 || grad) {
        Shape shape{a, r, false, {}, 0};
        if (grad && d.bg_grad.dir == LV_GRAD_DIR_HOR) {
            // One colour per column, computed once.
            for (int32_t i = 0; i < n; i++) {
                // The position counts from the rectangle's own left edge, not from the clipped
                // one, so the colours do not shift with the clip.
                grad_at(d.bg_grad, draw.x1 + i - a.x1, lv_area_get_width(&a), &scratch.colors[i], &scratch.opas[i]);
                scratch.opas[i] = opa_scale(scratch.opas[i], d.opa);
            }
        }
        // Rows clear of the corners are one run of full coverage; of an opaque plain colour they replace
        // what is below and are all alike: the first one drawn, the others copies of it.
        bool alike = !grad && d.blend_mode == LV_BLEND_MODE_NORMAL && opa_scale(d.bg_opa, d.opa) == 255 &&
                     !g.draw_reference;
        const uint8_t* first = nullptr;
        size_t row_bytes = static_cast<size_t>(n) * target.bpp;
        for (int32_t y = draw.y1; y <= draw.y2; y++) {
            // Corner rows have smoothed ends and must be drawn one by one; they are neither copied
            // nor used as the source.
            if (alike && !Shape::corner_row(a, r, y)) {
                if (first != nullptr) {
                    memcpy(target.at(draw.x1, y), first, row_bytes);
                    continue;
                }
                // Noted just before the row is drawn further down in this same pass. Rows that
                // copy from it come in later passes, when its pixels are complete.
                first = target.at(draw.x1, y);
            }
            lv_color_t c = d.bg_color;
            lv_opa_t o = d.bg_opa;
            if (grad && d.bg_grad.dir == LV_GRAD_DIR_VER) grad_at(d.bg_grad, y - a.y1, lv_area_get_height(&a), &c, &o);
            o = opa_scale(o, d.opa);
            uint8_t* row_mask = scratch.mask;
            shape.row(y, draw.x1, draw.x2, row_mask, [&](int32_t x, int32_t len, uint8_t cov, const uint8_t* m) {
                if (grad && d.bg_grad.dir == LV_GRAD_DIR_HOR) {
                    uint8_t* p = target.at(x, y);
                    // scratch.colors and scratch.opas start at draw.x1, while a run may start
                    // further right.
                    int32_t base = x - draw.x1;
                    const lv_color_t* colors = scratch.colors + base;
                    const lv_opa_t* opas = scratch.opas + base;
                    if (d.blend_mode == LV_BLEND_MODE_NORMAL && !g.draw_reference) {
                        switch (target.cf) {
                            case LV_COLOR_FORMAT_L8:
                                colors_span_normal<LV_COLOR_FORMAT_L8>(p, len, colors, opas, cov, m);
                                return;
                            case LV_COLOR_FORMAT_RGB888:
                                colors_span_normal<LV_COLOR_FORMAT_RGB888>(p, len, colors, opas, cov, m);
                                return;
                            case LV_COLOR_FORMAT_ARGB8888:
                                colors_span_normal<LV_COLOR_FORMAT_ARGB8888>(p, len, colors, opas, cov, m);
                                return;
                            default: break;
                        }
                    }
                    for (int32_t i = 0; i < len; i++, p += target.bpp) {
                        uint32_t alpha = opa_scale(opas[i], m != nullptr ? m[i] : cov);
                        if (alpha != 0) blend_px(target.cf, p, colors[i], alpha, d.blend_mode);
                    }
                } else {
                    // A constant coverage is folded into the opacity. For varying runs cov is 255,
                    // and the mask carries it.
                    blend_span(target, x, y, len, c, opa_scale(o, cov), d.blend_mode, m);
                }
            });
        }
    }

    if (d.border_width > 0 && d.border_opa > 0 && d.border_side != LV_BORDER_SIDE_NONE) {
        int32_t bw = d.border_width;
        // Inner edge: moved in on the sides that have a border, pushed out past the edge on the others.
        int32_t out = r + bw + 1;
        lv_area_t in{a.x1 + ((d.border_side & LV_BORDER_SIDE_LEFT) ? bw : -out),
                     a.y1 + ((d.border_side & LV_BORDER_SIDE_TOP) ? bw : -out),
                     a.x2 - ((d.border_side & LV_BORDER_SIDE_RIGHT) ? bw : -out),
                     a.y2 - ((d.border_side & LV_BORDER_SIDE_BOTTOM) ? bw : -out)};
        // Subtracting the border width keeps the inner arc concentric with the outer one: radius 8
        // with a border of 3 gives 5. A border as wide as the radius gets square inner corners.
        int32_t rin = r - bw > 0 ? r - bw : 0;
        // When the borders of opposite sides meet, nothing is left inside. A 4-pixel width with a
        // border of 2 gives an inner range of 2..1, so the whole rectangle is filled with the
        // border colour.
        bool has_inner = in.x1 <= in.x2 && in.y1 <= in.y2;
        Shape shape{a, r, has_inner, in, rin};
        lv_opa_t o = opa_scale(d.border_opa, d.opa);
        for (int32_t y = draw.y1; y <= draw.y2; y++) {
            shape.row(y, draw.x1, draw.x2, scratch.mask, [&](int32_t x, int32_t len, uint8_t cov, const uint8_t* m) {
                blend_span(target, x, y, len, d.border_color, opa_scale(o, cov), d.blend_mode, m);
            });
        }
    }
}

// Writes zeros over the area and does not consult the task's clip. On an ARGB8888 layer that makes
// the pixels fully transparent.
void exec_clear(lv_draw_task_t* t) {
    Target target(t->target);
    lv_area_t a;
    if (!gfx::area_intersect(&a, &t->area, &target.area)) return;
    uint32_t bytes = static_cast<uint32_t>(lv_area_get_width(&a)) * target.bpp;
    for (int32_t y = a.y1; y <= a.y2; y++) memset(target.at(a.x1, y), 0, bytes);
}

// A layer's straight ARGB8888 pixels onto n pixels of format CF in normal blending at opacity opa,
// the mask (optional) scaling it per pixel.
template <lv_color_format_t CF>
void composite_span(uint8_t* p, const uint8_t* s, int32_t n, uint32_t opa, const uint8_t* mask) {
    // The cache of the last layer pixel starts with opaque black.
    static constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};
    if (mask == nullptr && opa == 255) {  // opa_scale(sa, 255) is sa
        // An opaque pixel gives what the one before gave when it is the same (runs of one colour).
        uint32_t last;
        // last and out have to describe the same pixel from the start: a first source pixel of
        // opaque black matches last and is copied from out without having been computed.
        memcpy(&last, kOpaqueBlack, 4);
        uint8_t out[4] = {};
        put_normal<CF>(out, lv_color_t{0, 0, 0}, 255);
        for (int32_t i = 0; i < n; i++, s += 4, p += kBpp<CF>) {
            uint32_t v;
            memcpy(&v, s, 4);
            if (v != last) {
                uint32_t sa = s[3];
                // Transparent and half-transparent pixels leave the cache as it is. The result of
                // the latter depends on the pixel below, so it cannot be reused for the next one.
                if (sa == 0) continue;
                if (sa != 255) {
                    put_normal<CF>(p, lv_color_t{s[0], s[1], s[2]}, sa);
                    continue;
                }
                last = v;
                put_normal<CF>(out, lv_color_t{s[0], s[1], s[2]}, 255);
            }
            memcpy(p, out, kBpp<CF>);
        }
        return;
    }
    if (mask == nullptr) {
        // Below full opacity (a fade): a layer pixel's opacity and colour (grey level) depend on its
        // bytes alone, kept from the last pixel while they repeat (runs of one colour).
        uint32_t last;
        // The starting cache again stands for opaque black: colour 0, grey level 0 and alpha equal
        // to opa.
        memcpy(&last, kOpaqueBlack, 4);
        lv_color_t c{0, 0, 0};
        uint32_t alpha = opa;  // opa_scale(255, opa) is opa
        uint8_t grey = 0;
        for (int32_t i = 0; i < n; i++, s += 4, p += kBpp<CF>) {
            uint32_t v;
            memcpy(&v, s, 4);
            if (v != last) {
                uint32_t sa = s[3];
                if (sa == 0) continue;
                last = v;
                c = lv_color_t{s[0], s[1], s[2]};
                alpha = opa_scale(sa, opa);
                if constexpr (CF == LV_COLOR_FORMAT_L8) grey = lv_color_luminance(c);
            }
            // A faint pixel can round to nothing: alpha 1 at opacity 100 gives (100 + 127) / 255 =
            // 0.
            if (alpha == 0) continue;
            if constexpr (CF == LV_COLOR_FORMAT_L8) {
                put_grey(p, grey, alpha);
            } else {
                put_normal<CF>(p, c, alpha);
            }
        }
        return;
    }
    for (int32_t i = 0; i < n; i++, s += 4, p += kBpp<CF>) {
        uint32_t sa = s[3];
        if (sa == 0) continue;
        // The mask is applied to opa first and the pixel's alpha last, as in the general loop of
        // exec_composite. Another order could round differently.
        uint32_t alpha = opa_scale(sa, opa_scale(opa, mask[i]));
        if (alpha != 0) put_normal<CF>(p, lv_color_t{s[0], s[1], s[2]}, alpha);
    }
}

// Blends a finished child layer into its target. The child's own tasks must come earlier in the
// list, or its pixels are not there yet. The drawn region is the overlap of the clip, the target
// buffer and the child's buffer.
void exec_composite(lv_draw_task_t* t) {
    Target target(t->target);
    Target src(t->src);
    lv_area_t a;
    if (!gfx::area_intersect(&a, &t->clip, &target.area)) return;
    if (!gfx::area_intersect(&a, &a, &src.area)) return;
    int32_t r = t->mask_radius > 0 ? clamp_radius(t->mask_radius, t->mask_area) : 0;
    int32_t n = lv_area_get_width(&a);
    scratch.need(n);
    Shape shape{t->mask_area, r, false, {}, 0};
    bool fast = t->blend_mode == LV_BLEND_MODE_NORMAL && !g.draw_reference;
    // Blends one run of row y. cov is folded into the task's opacity, and m, when set, scales it
    // per pixel. The source advances 4 bytes per pixel because child layers are created as
    // ARGB8888.
    auto run = [&](int32_t y, int32_t x, int32_t len, uint8_t cov, const uint8_t* m) {
        const uint8_t* s = src.at(x, y);
        uint8_t* p = target.at(x, y);
        uint32_t opa = opa_scale(t->opa, cov);
        if (fast) {
            switch (target.cf) {
                case LV_COLOR_FORMAT_L8: composite_span<LV_COLOR_FORMAT_L8>(p, s, len, opa, m); return;
                case LV_COLOR_FORMAT_RGB888: composite_span<LV_COLOR_FORMAT_RGB888>(p, s, len, opa, m); return;
                case LV_COLOR_FORMAT_ARGB8888: composite_span<LV_COLOR_FORMAT_ARGB8888>(p, s, len, opa, m); return;
                default: break;
            }
        }
        for (int32_t i = 0; i < len; i++, s += 4, p += target.bpp) {
            uint32_t sa = s[3];
            if (sa == 0) continue;
            uint32_t alpha = opa_scale(sa, m != nullptr ? opa_scale(opa, m[i]) : opa);
            if (alpha == 0) continue;
            blend_px(target.cf, p, lv_color_t{s[0], s[1], s[2]}, alpha, t->blend_mode);
        }
    };
    for (int32_t y = a.y1; y <= a.y2; y++) {
        // Without a radius the row goes straight through, and shape is not asked, since mask_area
        // may not have been set.
        if (t->mask_radius > 0) {
            shape.row(y, a.x1, a.x2, scratch.mask,
                      [&](int32_t x, int32_t len, uint8_t cov, const uint8_t* m) { run(y, x, len, cov, m); });
        } else {
            run(y, a.x1, n, 255, nullptr);
        }
    }
}

// ---- images ----

// Straight colour and alpha of source pixel (x, y).
inline void image_px(const lv_image_dsc_t* img, int32_t x, int32_t y, lv_color_t* c, uint32_t* a) {
    const uint8_t* data = img->data;
    uint32_t stride = img->header.stride;
    switch (img->header.cf) {
        case LV_COLOR_FORMAT_RGB888: {
            const uint8_t* p = data + y * stride + x * 3;
            *c = lv_color_t{p[0], p[1], p[2]};
            *a = 255;
            return;
        }
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = data[y * stride + x];
            *c = lv_color_t{l, l, l};
            *a = 255;
            return;
        }
        // The colour output is left untouched; exec_image replaces it with the recolour.
        case LV_COLOR_FORMAT_A8: *a = data[y * stride + x]; return;  // the colour is the recolour
        case LV_COLOR_FORMAT_I1: {
            // The data starts with two 4-byte palette entries, followed by the pixels with the
            // leftmost one in the highest bit. Column 10 is in byte 1, shifted right by 7 - 2 = 5.
            const uint8_t* pixels = data + 8;
            uint32_t bit = (pixels[y * stride + x / 8] >> (7 - x % 8)) & 1u;
            const uint8_t* e = data + bit * 4;
            *c = lv_color_t{e[0], e[1], e[2]};
            *a = e[3];
            return;
        }
        case LV_COLOR_FORMAT_ARGB8888: {
            const uint8_t* p = data + y * stride + x * 4;
            *a = p[3];
            // Alpha 0 would divide by zero, and at alpha 255 the premultiplied colour already
            // equals the straight one.
            if ((img->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) && p[3] != 0 && p[3] != 255) {
                // Back to straight colour for the general path.
                auto un = [&](uint32_t v) {
                    // Undoes the multiplication: 64 at alpha 128 becomes 64 * 255 / 128 = 127. The
                    // limit catches colour bytes larger than their alpha.
                    return static_cast<uint8_t>(v * 255u / p[3] > 255 ? 255 : v * 255u / p[3]);
                };
                *c = lv_color_t{un(p[0]), un(p[1]), un(p[2])};
            } else {
                *c = lv_color_t{p[0], p[1], p[2]};
            }
            return;
        }
        // An unknown format reports alpha 0, so the caller draws nothing.
        default: *a = 0; return;
    }
}

// The image kinds the fast path draws, by how their pixels are read.
enum class Src : uint8_t { L8, RGB888, ARGB8888, A8, Premultiplied };

template <Src S>
constexpr uint32_t kSrcBpp = S == Src::L8 || S == Src::A8 ? 1 : (S == Src::RGB888 ? 3 : 4);

// One source pixel s of kind S in normal blending at opacity opa onto p of format CF, without recolour
// (A8 takes the recolour colour, as in the general path).
template <Src S, lv_color_format_t CF>
inline void image_px_normal(uint8_t* p, const uint8_t* s, uint32_t opa, lv_color_t recolor) {
    if constexpr (S == Src::Premultiplied) {
        // out = src x opa + dst x (255 - alpha x opa), the source already multiplied by its alpha. A
        // pixel of zeros adds nothing; an opaque one at full opacity is its own colour.
        uint32_t sa = s[3];
        // With all four bytes 0 the formula would give back the old pixel, so it is left alone.
        if ((s[0] | s[1] | s[2] | sa) == 0) return;
        uint32_t a = opa_scale(sa, opa);
        if constexpr (CF == LV_COLOR_FORMAT_L8) {
            uint32_t l = lv_color_luminance(lv_color_t{s[0], s[1], s[2]});
            p[0] = static_cast<uint8_t>(opa_scale(l, opa) + (p[0] * (255u - a) + 127u) / 255u);
        } else {
            static_assert(CF == LV_COLOR_FORMAT_RGB888);
            if (a == 255 && opa == 255) {
                p[0] = s[0];
                p[1] = s[1];
                p[2] = s[2];
                return;
            }
            for (int k = 0; k < 3; k++) {
                uint32_t v = opa_scale(s[k], opa) + (p[k] * (255u - a) + 127u) / 255u;
                // A source byte larger than its alpha can push the sum over 255: 200 at alpha 100
                // over 255 gives 200 + 155 = 355. Limiting it stops the byte from wrapping to a
                // dark value.
                p[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
    } else {
        uint32_t sa;
        lv_color_t c;
        if constexpr (S == Src::L8) {
            sa = 255;
            c = lv_color_t{s[0], s[0], s[0]};
        } else if constexpr (S == Src::RGB888) {
            sa = 255;
            c = lv_color_t{s[0], s[1], s[2]};
        } else if constexpr (S == Src::A8) {
            sa = s[0];
            c = recolor;
        } else {
            sa = s[3];
            c = lv_color_t{s[0], s[1], s[2]};
        }
        if (sa == 0) return;
        uint32_t a = opa == 255 ? sa : opa_scale(sa, opa);  // opa_scale(sa, 255) is sa
        if (a != 0) put_normal<CF>(p, c, a);
    }
}

// An opaque source pixel (L8, RGB888) at full opacity: what put_normal gives at 255, whatever was there.
template <Src S, lv_color_format_t CF>
inline void image_px_cover(uint8_t* p, const uint8_t* s) {
    static_assert(S == Src::L8 || S == Src::RGB888);
    if constexpr (CF == LV_COLOR_FORMAT_L8) {
        p[0] = S == Src::L8 ? s[0] : lv_color_luminance(lv_color_t{s[0], s[1], s[2]});  // an L8 grey is its own
    } else {
        p[0] = s[0];
        p[1] = S == Src::L8 ? s[0] : s[1];
        p[2] = S == Src::L8 ? s[0] : s[2];
        if constexpr (CF == LV_COLOR_FORMAT_ARGB8888) p[3] = 255;
    }
}

// The rows of an image of kind S in normal blending onto a buffer of format CF: the general path's
// pixels with its format switches taken once per image and the source column of each target column
// found once (cols: bytes into a source row; nullptr when the image is not stretched across).
template <Src S, lv_color_format_t CF>
void image_rows(const Target& target, const lv_image_dsc_t* img, const lv_draw_image_dsc_t& d, const lv_area_t& draw,
                const lv_area_t& area, const uint32_t* cols) {
    constexpr uint32_t sb = kSrcBpp<S>;
    const uint32_t opa = d.opa;
    const lv_color_t recolor = d.recolor;
    // An opaque source at full opacity replaces what is below: a target row depends on its source row
    // alone, so a row that repeats the one above (stretched down) is a copy of it.
    const bool cover = (S == Src::L8 || S == Src::RGB888) && opa == 255;
    const int32_t ih = static_cast<int32_t>(img->header.h), ah = lv_area_get_height(&area);
    const int32_t n = lv_area_get_width(&draw);
    const size_t row_bytes = static_cast<size_t>(n) * kBpp<CF>;
    const uint32_t x0 = static_cast<uint32_t>(draw.x1 - area.x1) * sb;
    // No source row has this number, so the first target row is always drawn, and prev is set
    // before any copy reads it.
    int32_t prev_sy = -1;
    const uint8_t* prev = nullptr;
    for (int32_t y = draw.y1; y <= draw.y2; y++) {
        // Nearest source row by rounding down: for 10 source rows stretched to 25, target row 12
        // takes 120 / 25 = 4. The product is formed in 64 bits so that large areas cannot overflow
        // it. draw lies inside area, which keeps sy between 0 and ih - 1.
        int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y - area.y1) * ih / ah);
        uint8_t* p = target.at(draw.x1, y);
        if (cover && sy == prev_sy) {
            memcpy(p, prev, row_bytes);
            continue;
        }
        prev_sy = sy;
        // Points at the target row about to be written, not at the source, so a repeated row
        // copies pixels that are already converted.
        prev = p;
        const uint8_t* row = img->data + static_cast<uint32_t>(sy) * img->header.stride;
        const uint8_t* s = row + x0;
        if constexpr (S == Src::L8 || S == Src::RGB888) {
            if (cover) {
                if (cols != nullptr) {
                    for (int32_t i = 0; i < n; i++, p += kBpp<CF>) image_px_cover<S, CF>(p, row + cols[i]);
                } else if (kSrcBpp<S> == kBpp<CF> && (S == Src::L8) == (CF == LV_COLOR_FORMAT_L8)) {
                    // Needs the same pixel size and the same kind of pixel on both sides, grey to
                    // grey or RGB888 to RGB888, and no horizontal stretching.
                    memcpy(p, s, row_bytes);  // the source bytes are the target bytes
                } else {
                    for (int32_t i = 0; i < n; i++, p += kBpp<CF>, s += sb) image_px_cover<S, CF>(p, s);
                }
                continue;
            }
        }
        if (cols != nullptr) {
            for (int32_t i = 0; i < n; i++, p += kBpp<CF>) image_px_normal<S, CF>(p, row + cols[i], opa, recolor);
            continue;
        }
        for (int32_t i = 0; i < n; i++, p += kBpp<CF>, s += sb) image_px_normal<S, CF>(p, s, opa, recolor);
    }
}

template <lv_color_format_t CF>
void image_for_target(Src s, const Target& target, const lv_draw_image_dsc_t& d, const lv_area_t& draw,
                      const lv_area_t& area, const uint32_t* cols) {
    const lv_image_dsc_t* img = d.src;
    switch (s) {
        case Src::L8: image_rows<Src::L8, CF>(target, img, d, draw, area, cols); return;
        case Src::RGB888: image_rows<Src::RGB888, CF>(target, img, d, draw, area, cols); return;
        case Src::ARGB8888: image_rows<Src::ARGB8888, CF>(target, img, d, draw, area, cols); return;
        case Src::A8: image_rows<Src::A8, CF>(target, img, d, draw, area, cols); return;
        case Src::Premultiplied:
            // image_px_normal has no premultiplied formula for ARGB8888 targets, so this
            // combination is not instantiated. exec_image_fast turns it down beforehand.
            if constexpr (CF != LV_COLOR_FORMAT_ARGB8888) image_rows<Src::Premultiplied, CF>(target, img, d, draw, area, cols);
            return;
    }
}

// Images in normal blending without recolour, of the formats of Src, onto the renderer's formats; false
// when the image needs the general path.
bool exec_image_fast(const Target& target, const lv_draw_image_dsc_t& d, const lv_area_t& draw,
                     const lv_area_t& area) {
    const lv_image_dsc_t* img = d.src;
    // Must return false before anything is drawn, because exec_image then draws the whole image by
    // the general path.
    if (d.blend_mode != LV_BLEND_MODE_NORMAL || g.draw_reference) return false;
    Src s;
    switch (img->header.cf) {
        case LV_COLOR_FORMAT_L8: s = Src::L8; break;
        case LV_COLOR_FORMAT_RGB888: s = Src::RGB888; break;
        case LV_COLOR_FORMAT_A8: s = Src::A8; break;
        case LV_COLOR_FORMAT_ARGB8888:
            s = (img->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) ? Src::Premultiplied : Src::ARGB8888;
            break;
        default: return false;
    }
    // An A8 image has no colour of its own and takes the recolour whole, so its recolor_opa plays
    // no part.
    if (s != Src::A8 && d.recolor_opa != 0) return false;
    // Premultiplied pixels go back to straight colour on a layer: the general path does that.
    if (s == Src::Premultiplied && target.cf == LV_COLOR_FORMAT_ARGB8888) return false;
    if (target.cf != LV_COLOR_FORMAT_L8 && target.cf != LV_COLOR_FORMAT_RGB888 &&
        target.cf != LV_COLOR_FORMAT_ARGB8888)
        return false;
    int32_t iw = static_cast<int32_t>(img->header.w), aw = lv_area_get_width(&area);
    const uint32_t* cols = nullptr;
    // Column offsets are needed just for a change in width; a change in height is handled row by
    // row in image_rows.
    if (aw != iw) {
        int32_t n = lv_area_get_width(&draw);
        scratch.need(n);
        uint32_t sb = lv_color_format_get_size(static_cast<lv_color_format_t>(img->header.cf));
        for (int32_t i = 0; i < n; i++) {
            int64_t sx = static_cast<int64_t>(draw.x1 + i - area.x1) * iw / aw;
            // Byte offset of the nearest source column. For an RGB888 image 4 wide drawn 8 wide,
            // column 5 takes source column 5 * 4 / 8 = 2, which is offset 6.
            scratch.cols[i] = static_cast<uint32_t>(sx) * sb;
        }
        cols = scratch.cols;
    }
    switch (target.cf) {
        case LV_COLOR_FORMAT_L8: image_for_target<LV_COLOR_FORMAT_L8>(s, target, d, draw, area, cols); break;
        case LV_COLOR_FORMAT_RGB888: image_for_target<LV_COLOR_FORMAT_RGB888>(s, target, d, draw, area, cols); break;
        default: image_for_target<LV_COLOR_FORMAT_ARGB8888>(s, target, d, draw, area, cols); break;
    }
    return true;
}

// Tries exec_image_fast and otherwise goes pixel by pixel through image_px and blend_px. The image
// is stretched to the task's area by nearest pixel, and draw is the part of it inside the clip and
// the buffer.
void exec_image(lv_draw_task_t* t) {
    Target target(t->target);
    const lv_draw_image_dsc_t& d = t->image;
    const lv_image_dsc_t* img = d.src;
    lv_area_t draw;
    if (!gfx::area_intersect(&draw, &t->clip, &target.area)) return;
    if (!gfx::area_intersect(&draw, &draw, &t->area)) return;
    if (exec_image_fast(target, d, draw, t->area)) return;
    int32_t iw = static_cast<int32_t>(img->header.w), ih = static_cast<int32_t>(img->header.h);
    int32_t aw = lv_area_get_width(&t->area), ah = lv_area_get_height(&t->area);
    // Straightening and blending again would round differently from the premultiplied formula, so
    // such images keep that formula here as well. This matters when g.draw_reference has switched
    // the fast path off.
    bool premult_fast = img->header.cf == LV_COLOR_FORMAT_ARGB8888 &&
                        (img->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) && d.blend_mode == LV_BLEND_MODE_NORMAL &&
                        d.recolor_opa == 0 && target.cf != LV_COLOR_FORMAT_ARGB8888;
    bool a8 = img->header.cf == LV_COLOR_FORMAT_A8;
    for (int32_t y = draw.y1; y <= draw.y2; y++) {
        int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y - t->area.y1) * ih / ah);
        uint8_t* p = target.at(draw.x1, y);
        for (int32_t x = draw.x1; x <= draw.x2; x++, p += target.bpp) {
            int32_t sx =
                aw == iw ? x - t->area.x1 : static_cast<int32_t>(static_cast<int64_t>(x - t->area.x1) * iw / aw);
            if (premult_fast) {
                // out = src x opa + dst x (255 - alpha x opa), the source already multiplied by its alpha.
                const uint8_t* s = img->data + sy * img->header.stride + sx * 4;
                uint32_t a = opa_scale(s[3], d.opa);
                if (target.cf == LV_COLOR_FORMAT_L8) {
                    uint32_t l = lv_color_luminance(lv_color_t{s[0], s[1], s[2]});
                    p[0] = static_cast<uint8_t>(opa_scale(l, d.opa) + (p[0] * (255u - a) + 127u) / 255u);
                } else {
                    for (int k = 0; k < 3; k++) {
                        uint32_t v = opa_scale(s[k], d.opa) + (p[k] * (255u - a) + 127u) / 255u;
                        p[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
                    }
                }
                continue;
            }
            lv_color_t c{};
            uint32_t a = 0;
            image_px(img, sx, sy, &c, &a);
            if (a == 0) continue;
            if (a8) {
                c = d.recolor;
            } else if (d.recolor_opa > 0) {
                // recolor_opa is the weight of the recolour: 255 replaces the pixel's colour and
                // small values tint it. The pixel's alpha is kept.
                c = lv_color_mix(d.recolor, c, d.recolor_opa);
            }
            a = opa_scale(a, d.opa);
            if (a != 0) blend_px(target.cf, p, c, a, d.blend_mode);
        }
    }
}

// ---- text ----

void draw_missing_glyph_box(const Target& target, const lv_area_t& clip, const lv_area_t& box, lv_color_t c,
                            lv_opa_t opa, lv_blend_mode_t mode) {
    for (int32_t y = box.y1; y <= box.y2; y++) {
        for (int32_t x = box.x1; x <= box.x2; x++) {
            bool edge = x == box.x1 || x == box.x2 || y == box.y1 || y == box.y2;
            // Just the one-pixel outline is drawn. Each position is tested against the clip here
            // because blend_span does not clip.
            if (!edge || x < clip.x1 || x > clip.x2 || y < clip.y1 || y > clip.y2) continue;
            blend_span(target, x, y, 1, c, opa, mode, nullptr);
        }
    }
}

// Lays the text out line by line from the top of the area and blends each glyph bitmap as an
// opacity mask. Line breaking, width and drawing each walk the same characters, and with markup
// each needs the state as it was at the start of the line.
void exec_label(lv_draw_task_t* t) {
    Target target(t->target);
    const lv_draw_label_dsc_t& d = t->label;
    lv_area_t clip;
    if (!gfx::area_intersect(&clip, &t->clip, &target.area)) return;
    const char* text = t->text;
    const lv_font_t* font = d.font != nullptr ? d.font : LV_FONT_DEFAULT;
    bool expand = (d.flag & LV_TEXT_FLAG_EXPAND) != 0;
    bool recolor = (d.flag & LV_TEXT_FLAG_RECOLOR) != 0;
    int32_t max_w = lv_area_get_width(&t->area);
    int32_t line_h = lv_font_get_line_height(font);
    int32_t y = t->area.y1 + d.ofs_y;
    uint32_t start = 0, total = static_cast<uint32_t>(strlen(text));
    gfx::TextState state{};
    while (true) {
        uint32_t next = 0;
        // text_next_line moves state on past this line, so the state at the line's start is saved
        // for measuring and drawing.
        gfx::TextState line_state = state;
        // With the expand flag the width limit is LV_COORD_MAX, so lines are not wrapped to the
        // area.
        uint32_t len = gfx::text_next_line(text, start, font, d.letter_space, expand ? LV_COORD_MAX : max_w, &next,
                                           d.flag, &state);
        if (y > clip.y2) break;
        gfx::TextState width_state = line_state;
        int32_t w = gfx::text_width(text + start, len, font, d.letter_space, d.flag, &width_state);
        int32_t x = t->area.x1 + d.ofs_x;
        // In an area 100 wide, a line of 60 moves right by 20 when centred and by 40 when
        // right-aligned. A line wider than the area gets a negative shift when centred, so it
        // sticks out on both sides.
        if (d.align == LV_TEXT_ALIGN_CENTER) x += (max_w - w) / 2;
        if (d.align == LV_TEXT_ALIGN_RIGHT) x += max_w - w;
        // The baseline, from which glyph boxes are placed: the bottom of the line less the font's
        // base_line.
        int32_t base = y + line_h - font->base_line;
        uint32_t i = start;
        gfx::TextState draw_state = line_state;
        // A line above the clip skips its glyphs, but its breaks and markup state have still been
        // worked out, as the lines below depend on them.
        bool row_visible = y + line_h > clip.y1;
        while (i < start + len && row_visible && x <= clip.x2) {
            if (recolor) {
                // Markup takes up characters without drawing any. It changes draw_state, which
                // decides the colour of the letters that follow.
                uint32_t skip = gfx::text_markup(text, i, start + len, &draw_state);
                if (skip > 0) {
                    i += skip;
                    continue;
                }
            }
            uint32_t letter = lv_text_encoded_next(text, &i);
            uint32_t j = i;
            // Looks ahead with a separate index so that i stays on the next letter. The glyph
            // lookup receives the following letter too, or 0 at the end of the line.
            uint32_t next_letter = i < start + len ? lv_text_encoded_next(text, &j) : 0;
            lv_color_t color = draw_state.in_span ? draw_state.color : d.color;
            lv_font_glyph_dsc_t g;
            bool found = lv_font_get_glyph_dsc(font, &g, letter, next_letter);
            if (x + g.adv_w < clip.x1) {
                // left of the clip: nothing to draw
            } else if (!found) {
                lv_area_t box{x, base - (line_h - font->base_line) + 1, x + g.adv_w - 2, base - 1};
                draw_missing_glyph_box(target, clip, box, color, d.opa, d.blend_mode);
            } else if (g.box_w > 0 && g.box_h > 0) {
                const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
                int32_t gx = x + g.ofs_x;
                // ofs_y lifts the bottom of the glyph box above the baseline, and a negative value
                // lowers it. With base 20, ofs_y -2 and a height of 10, the box covers rows 12 to
                // 21.
                int32_t gy = base - g.ofs_y - g.box_h;
                for (int32_t row = 0; row < g.box_h && bmp != nullptr; row++) {
                    int32_t py = gy + row;
                    if (py < clip.y1 || py > clip.y2) continue;
                    int32_t x0 = gx, x1 = gx + g.box_w - 1;
                    if (x0 < clip.x1) x0 = clip.x1;
                    if (x1 > clip.x2) x1 = clip.x2;
                    if (x0 > x1) continue;
                    // The bitmap holds one opacity byte per pixel in rows of box_w bytes. Adding
                    // x0 - gx skips the columns cut off at the left of the clip.
                    blend_span(target, x0, py, x1 - x0 + 1, color, d.opa, d.blend_mode,
                               bmp + row * g.box_w + (x0 - gx));
                }
            }
            // Runs for drawn, missing and clipped glyphs alike, so a glyph that is not drawn still
            // takes its space.
            x += g.adv_w + d.letter_space;
        }
        y += line_h + d.line_space;
        if (next >= total) break;  // a trailing empty line draws nothing
        start = next;
    }
}

void execute(lv_draw_task_t* t) {
    switch (t->type) {
        case TaskType::Rect: exec_rect(t); break;
        case TaskType::Label: exec_label(t); break;
        case TaskType::Composite: exec_composite(t); break;
        case TaskType::Clear: exec_clear(t); break;
        case TaskType::Image: exec_image(t); break;
    }
}

// ---- the worker thread ----

struct DrawUnit {
    lv_thread_t thread;
    // work tells the worker that queue or quit has been set; done tells the waiting caller that
    // the worker is finished with it.
    lv_thread_sync_t work;
    lv_thread_sync_t done;
    // Head of the list to execute, lent to the worker between the two signals. The worker does not
    // free tasks; draw_layer_dispatch does so after done.
    lv_draw_task_t* queue;
    volatile bool quit;
    bool started;
};
DrawUnit unit;

// Runs one whole task list per signal, in list order, and then reports back. Since the dispatching
// thread waits meanwhile, the list, the scratch rows and the corner tables are not used from both
// sides at once.
void draw_worker(void*) {
    while (true) {
        lv_thread_sync_wait(&unit.work);
        if (unit.quit) {
            lv_thread_sync_signal(&unit.done);
            return;
        }
        for (lv_draw_task_t* t = unit.queue; t != nullptr; t = t->next) execute(t);
        lv_thread_sync_signal(&unit.done);
    }
}

}  // namespace

namespace gfx {

void draw_sw_init() {
    memset(&unit, 0, sizeof(unit));
    LV_ASSERT(lv_thread_sync_init(&unit.work) == LV_RESULT_OK);
    LV_ASSERT(lv_thread_sync_init(&unit.done) == LV_RESULT_OK);
    // Started last because the worker waits on unit.work as soon as it runs.
    LV_ASSERT(lv_thread_init(&unit.thread, LV_DRAW_SW_THREAD_NAME, LV_DRAW_SW_THREAD_PRIO, draw_worker,
                             LV_DRAW_SW_THREAD_STACK_SIZE, nullptr) == LV_RESULT_OK);
    unit.started = true;
}

void draw_sw_deinit() {
    // Frees the scratch rows and corner tables the worker draws with, so no dispatch may be
    // running. It comes before the started test, so memory is released even when there is no
    // worker.
    draw_release_memory();
    if (!unit.started) return;
    // The worker ends by returning: the OS layer need not delete threads.
    unit.quit = true;
    lv_thread_sync_signal(&unit.work);
    lv_thread_sync_wait(&unit.done);
    lv_thread_sync_delete(&unit.work);
    lv_thread_sync_delete(&unit.done);
    unit.started = false;
}

// Executes the tasks queued on the whole layer tree, whichever of its layers is passed, and
// returns when they are drawn. Afterwards the child layers of this tree are finished: their
// buffers go back to the pool and may be handed to another layer.
void draw_layer_dispatch(lv_layer_t* layer) {
    lv_layer_t* root = root_of(layer);
    if (root->task_head != nullptr) {
        unit.queue = root->task_head;
        lv_thread_sync_signal(&unit.work);
        lv_thread_sync_wait(&unit.done);
        unit.queue = nullptr;
        for (lv_draw_task_t* t = root->task_head; t != nullptr;) {
            lv_draw_task_t* next = t->next;
            // Arena tasks are left alone here; arena_reset takes their memory back at the end of
            // the refresh.
            if (t->heap) {
                lv_free(t->text);
                lv_free(t);
            }
            t = next;
        }
        root->task_head = nullptr;
        root->task_tail = nullptr;
    }
    // Done after the worker has finished, since composite tasks read these buffers. It also runs
    // when the task list is empty.
    for (auto* tl = static_cast<TempLayer*>(root->temp_layers); tl != nullptr; tl = tl->next) tl->pool->in_use = false;
    root->temp_layers = nullptr;
}

void draw_refresh_begin() { arena_reset(); }

// A buffer survives the refresh in which it was used, when its flag is cleared, and is freed at
// the end of the next one if it was not taken again. g.refreshing must still name the display
// here, as it selects the buffers to look at.
void draw_refresh_end() {
    // Layer buffers the display's refresh did without since its previous one go back to the heap; the
    // other display's stay, so that two displays refreshing in turn keep theirs.
    for (PoolBuf* b = pool_head; b != nullptr;) {
        PoolBuf* next = b->next;
        if (b->user == g.refreshing || b->user == nullptr) {
            if (!b->in_use && !b->used_since_trim) {
                pool_free_buf(b);
            } else {
                b->used_since_trim = false;
            }
        }
        b = next;
    }
    arena_reset();
}

// Gives back everything the drawing code keeps between refreshes, including pool buffers marked as
// in use. No layer or queued task may be needed afterwards; the next drawing allocates anew.
void draw_release_memory() {
    arena_free();
    while (pool_head != nullptr) pool_free_buf(pool_head);
    scratch.release();
    outer_corners.release();
    inner_corners.release();
}

// Makes a transparent ARGB8888 layer covering area in screen coordinates. It returns null when the
// pool has no room, and the caller then has to draw without a layer. The layer is valid until its
// root is dispatched.
lv_layer_t* draw_layer_create_child(lv_layer_t* parent, const lv_area_t* area) {
    uint32_t w = static_cast<uint32_t>(lv_area_get_width(area)), h = static_cast<uint32_t>(lv_area_get_height(area));
    uint32_t stride = lv_draw_buf_width_to_stride(w, LV_COLOR_FORMAT_ARGB8888);
    PoolBuf* pb = pool_acquire(stride * h);
    if (pb == nullptr) {
        if (!pool_warned) LV_LOG_WARN("no room for a %ux%u layer: drawn without it", w, h);
        pool_warned = true;
        return nullptr;
    }
    lv_layer_t* root = root_of(parent);
    auto* tl = static_cast<TempLayer*>(task_mem(root, sizeof(TempLayer)));
    lv_draw_buf_init(&tl->buf, w, h, LV_COLOR_FORMAT_ARGB8888, stride, pb->data, stride * h);
    tl->pool = pb;
    tl->layer.draw_buf = &tl->buf;
    tl->layer.buf_area = *area;
    tl->layer.clip_area = *area;
    tl->layer.color_format = LV_COLOR_FORMAT_ARGB8888;
    tl->layer.parent = parent;
    // Hooked into the root's list so that draw_layer_dispatch can find the buffer and release it.
    tl->next = static_cast<TempLayer*>(root->temp_layers);
    root->temp_layers = tl;
    // Pool buffers hold old pixels. The clear is queued rather than done at once, and as the first
    // task on this layer it runs before anything drawn into it.
    gfx::draw_clear(&tl->layer, area);
    return &tl->layer;
}

// Queue this after everything drawn into the child, since tasks run in order. The child is not
// copied, so it must stay valid until the dispatch.
void draw_layer_composite(lv_layer_t* parent, lv_layer_t* child, lv_opa_t opa, lv_blend_mode_t mode,
                          const lv_area_t* mask_area, int32_t mask_radius) {
    lv_draw_task_t* t = task_add(parent, TaskType::Composite, &child->buf_area);
    t->src = child;
    t->opa = opa;
    t->blend_mode = mode;
    if (mask_area != nullptr) t->mask_area = *mask_area;
    t->mask_radius = mask_area != nullptr ? mask_radius : 0;
}

void draw_clear(lv_layer_t* layer, const lv_area_t* area) { task_add(layer, TaskType::Clear, area); }

}  // namespace gfx

// ---- drawing calls ----

void lv_layer_init(lv_layer_t* layer, lv_draw_buf_t* draw_buf) {
    // Leaves parent null and in_arena false, so the layer is its own root and its tasks come from
    // the heap. They are freed when lv_draw_layer_finish dispatches them.
    memset(layer, 0, sizeof(*layer));
    layer->draw_buf = draw_buf;
    // Areas include their last pixel, hence the - 1: a buffer 100 wide covers x from 0 to 99.
    layer->buf_area = lv_area_t{0, 0, static_cast<int32_t>(draw_buf->w) - 1, static_cast<int32_t>(draw_buf->h) - 1};
    layer->clip_area = layer->buf_area;
    layer->color_format = draw_buf->cf;
}

// Blocks until the worker has drawn everything queued on the layer. Until then the buffer does not
// show the drawing calls.
void lv_draw_layer_finish(lv_layer_t* layer) { gfx::draw_layer_dispatch(layer); }

// The defaults give an opaque white rectangle. The border is opaque black on all sides but stays
// invisible until border_width is set, as the memset leaves it at 0.
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_color = lv_color_black();
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    LV_ASSERT_NULL(layer);
    LV_ASSERT_NULL(dsc);
    lv_area_t visible;
    // A rectangle fully outside the clip costs no task. Otherwise the full coords are queued, not
    // the visible part, because corners and gradients are worked out from the whole rectangle.
    if (!gfx::area_intersect(&visible, coords, &layer->clip_area)) return;
    lv_draw_task_t* t = task_add(layer, TaskType::Rect, coords);
    t->rect = *dsc;
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->font = LV_FONT_DEFAULT;
    dsc->color = lv_color_black();
    dsc->opa = LV_OPA_COVER;
}

// Queues text without testing it against the clip, since the offsets and unwrapped lines can take
// it outside coords. exec_label clips the lines and glyphs itself.
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    LV_ASSERT_NULL(layer);
    LV_ASSERT_NULL(dsc);
    if (dsc->text == nullptr || dsc->opa == 0) return;
    lv_draw_task_t* t = task_add(layer, TaskType::Label, coords);
    t->label = *dsc;
    size_t n = strlen(dsc->text) + 1;
    // Drawing happens later at dispatch, so the string is copied, terminator included, and the
    // caller may change or free its own at once.
    t->text = static_cast<char*>(task_mem(root_of(layer), n));
    memcpy(t->text, dsc->text, n);
    // The copied descriptor still pointed at the caller's string; both pointers now refer to the
    // task's copy.
    t->label.text = t->text;
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    LV_ASSERT_NULL(layer);
    LV_ASSERT_NULL(dsc);
    const lv_image_dsc_t* img = dsc->src;
    // An image without data, width or height has nothing to sample, and at opacity 0 it would
    // leave no trace, so no task is queued.
    if (img == nullptr || img->data == nullptr || img->header.w == 0 || img->header.h == 0 || dsc->opa == 0) return;
    lv_area_t visible;
    if (!gfx::area_intersect(&visible, coords, &layer->clip_area)) return;
    lv_draw_task_t* t = task_add(layer, TaskType::Image, coords);
    // Copies the descriptor but not the image: src and its pixel data must stay valid and
    // unchanged until the layer has been dispatched.
    t->image = *dsc;
}
