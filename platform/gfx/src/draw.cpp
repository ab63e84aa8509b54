// Graphics layer: draw buffers, layers, draw tasks and the software renderer with its worker thread.
#include <math.h>
#include <string.h>

#include "gfx_private.h"

using gfx::g;

// ---- draw buffers ----

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    return w * lv_color_format_get_size(cf);
}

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
    if (stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    uint32_t size = stride * h;
    auto* data = static_cast<uint8_t*>(lv_malloc(size));
    lv_draw_buf_init(buf, w, h, cf, stride, data, size);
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

enum class TaskType : uint8_t { Rect, Label, Composite, Clear };

struct lv_draw_task_t {
    lv_draw_task_t* next;
    TaskType type;
    lv_layer_t* target;
    lv_area_t area;
    lv_area_t clip;
    lv_draw_rect_dsc_t rect;
    lv_draw_label_dsc_t label;
    char* text;
    lv_layer_t* src;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    lv_area_t mask_area;
    int32_t mask_radius;
};

namespace {

struct TempLayer {
    lv_layer_t layer;
    lv_draw_buf_t buf;
    TempLayer* next;
};

lv_layer_t* root_of(lv_layer_t* layer) {
    while (layer->parent != nullptr) layer = layer->parent;
    return layer;
}

lv_draw_task_t* task_add(lv_layer_t* layer, TaskType type, const lv_area_t* area) {
    auto* t = static_cast<lv_draw_task_t*>(lv_malloc(sizeof(lv_draw_task_t)));
    t->type = type;
    t->target = layer;
    t->area = *area;
    t->clip = layer->clip_area;
    lv_layer_t* root = root_of(layer);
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
    return static_cast<uint8_t>((fg * a + bg * (255u - a) + 127u) / 255u);
}

inline uint8_t blend_ch(uint32_t d, uint32_t s, lv_blend_mode_t mode) {
    switch (mode) {
        case LV_BLEND_MODE_ADDITIVE: return static_cast<uint8_t>(d + s > 255 ? 255 : d + s);
        case LV_BLEND_MODE_SUBTRACTIVE: return static_cast<uint8_t>(d > s ? d - s : 0);
        case LV_BLEND_MODE_MULTIPLY: return static_cast<uint8_t>((d * s + 127u) / 255u);
        case LV_BLEND_MODE_DIFFERENCE: return static_cast<uint8_t>(d > s ? d - s : s - d);
        default: return static_cast<uint8_t>(s);
    }
}

struct Target {
    uint8_t* data;
    uint32_t stride;
    uint32_t bpp;
    lv_color_format_t cf;
    lv_area_t area;  // screen area of the buffer

    explicit Target(const lv_layer_t* layer)
        : data(layer->draw_buf->data),
          stride(layer->draw_buf->stride),
          bpp(lv_color_format_get_size(layer->draw_buf->cf)),
          cf(layer->draw_buf->cf),
          area(layer->buf_area) {}

    uint8_t* at(int32_t x, int32_t y) const {
        return data + static_cast<uint32_t>(y - area.y1) * stride + static_cast<uint32_t>(x - area.x1) * bpp;
    }
};

// Blends one colour at opacity a into n pixels of a row; mask (optional) scales a per pixel.
void blend_span(const Target& t, int32_t x, int32_t y, int32_t n, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode,
                const uint8_t* mask) {
    if (opa == 0 || n <= 0) return;
    uint8_t* p = t.at(x, y);
    switch (t.cf) {
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = lv_color_luminance(c);
            if (mask == nullptr && opa == 255 && mode == LV_BLEND_MODE_NORMAL) {
                memset(p, l, static_cast<size_t>(n));
                return;
            }
            for (int32_t i = 0; i < n; i++, p++) {
                uint32_t a = mask != nullptr ? (opa * mask[i] + 127u) / 255u : opa;
                if (a == 0) continue;
                p[0] = mix8(blend_ch(p[0], l, mode), p[0], a);
            }
            return;
        }
        case LV_COLOR_FORMAT_RGB888: {
            if (mask == nullptr && opa == 255 && mode == LV_BLEND_MODE_NORMAL) {
                for (int32_t i = 0; i < n; i++, p += 3) {
                    p[0] = c.blue;
                    p[1] = c.green;
                    p[2] = c.red;
                }
                return;
            }
            for (int32_t i = 0; i < n; i++, p += 3) {
                uint32_t a = mask != nullptr ? (opa * mask[i] + 127u) / 255u : opa;
                if (a == 0) continue;
                p[0] = mix8(blend_ch(p[0], c.blue, mode), p[0], a);
                p[1] = mix8(blend_ch(p[1], c.green, mode), p[1], a);
                p[2] = mix8(blend_ch(p[2], c.red, mode), p[2], a);
            }
            return;
        }
        case LV_COLOR_FORMAT_ARGB8888: {
            // Straight alpha; a blend mode acts on what is already there, transparent pixels take the colour.
            for (int32_t i = 0; i < n; i++, p += 4) {
                uint32_t a = mask != nullptr ? (opa * mask[i] + 127u) / 255u : opa;
                if (a == 0) continue;
                uint32_t da = p[3];
                uint8_t sb = c.blue, sg = c.green, sr = c.red;
                if (mode != LV_BLEND_MODE_NORMAL && da > 0) {
                    sb = blend_ch(p[0], sb, mode);
                    sg = blend_ch(p[1], sg, mode);
                    sr = blend_ch(p[2], sr, mode);
                }
                uint32_t back = da * (255u - a) / 255u;
                uint32_t out_a = a + back;
                if (out_a == 0) continue;
                p[0] = static_cast<uint8_t>((sb * a + p[0] * back) / out_a);
                p[1] = static_cast<uint8_t>((sg * a + p[1] * back) / out_a);
                p[2] = static_cast<uint8_t>((sr * a + p[2] * back) / out_a);
                p[3] = static_cast<uint8_t>(out_a);
            }
            return;
        }
        default: return;
    }
}

// Coverage (0..255) of pixel (x, y) by a rounded rectangle.
uint8_t rr_coverage(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
    if (r <= 0) return 255;
    float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
    float left = static_cast<float>(a.x1 + r), right = static_cast<float>(a.x2 + 1 - r);
    float top = static_cast<float>(a.y1 + r), bottom = static_cast<float>(a.y2 + 1 - r);
    float dx = px < left ? left - px : (px > right ? px - right : 0.0f);
    float dy = py < top ? top - py : (py > bottom ? py - bottom : 0.0f);
    if (dx == 0.0f || dy == 0.0f) return 255;
    float cov = static_cast<float>(r) - sqrtf(dx * dx + dy * dy) + 0.5f;
    if (cov <= 0.0f) return 0;
    if (cov >= 1.0f) return 255;
    return static_cast<uint8_t>(cov * 255.0f + 0.5f);
}

int32_t clamp_radius(int32_t r, const lv_area_t& a) {
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    int32_t m = (w < h ? w : h) / 2;
    return r > m ? m : (r < 0 ? 0 : r);
}

// Colour and opacity of a two-stop gradient at position pos of len.
void grad_at(const lv_grad_dsc_t& gr, int32_t pos, int32_t len, lv_color_t* c, lv_opa_t* opa) {
    int32_t f = len > 1 ? pos * 255 / (len - 1) : 0;
    const lv_gradient_stop_t& s0 = gr.stops[0];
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
    int32_t span = s1.frac - s0.frac;
    uint8_t mix = static_cast<uint8_t>(255 - (f - s0.frac) * 255 / span);
    *c = lv_color_mix(s0.color, s1.color, mix);
    *opa = mix8(s0.opa, s1.opa, mix);
}

inline lv_opa_t opa_scale(lv_opa_t a, lv_opa_t b) {
    return static_cast<lv_opa_t>((static_cast<uint32_t>(a) * b + 127u) / 255u);
}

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
    auto* mask = static_cast<uint8_t*>(lv_malloc(static_cast<size_t>(n)));

    bool grad = d.bg_grad.dir != LV_GRAD_DIR_NONE && d.bg_grad.stops_count > 0;
    if (d.bg_opa > 0 || grad) {
        for (int32_t y = draw.y1; y <= draw.y2; y++) {
            bool full = true;
            for (int32_t i = 0; i < n; i++) {
                mask[i] = rr_coverage(a, r, draw.x1 + i, y);
                if (mask[i] != 255) full = false;
            }
            const uint8_t* m = full ? nullptr : mask;
            if (!grad) {
                blend_span(target, draw.x1, y, n, d.bg_color, opa_scale(d.bg_opa, d.opa), d.blend_mode, m);
            } else if (d.bg_grad.dir == LV_GRAD_DIR_VER) {
                lv_color_t c;
                lv_opa_t o;
                grad_at(d.bg_grad, y - a.y1, lv_area_get_height(&a), &c, &o);
                blend_span(target, draw.x1, y, n, c, opa_scale(o, d.opa), d.blend_mode, m);
            } else {
                for (int32_t i = 0; i < n; i++) {
                    lv_color_t c;
                    lv_opa_t o;
                    grad_at(d.bg_grad, draw.x1 + i - a.x1, lv_area_get_width(&a), &c, &o);
                    blend_span(target, draw.x1 + i, y, 1, c, opa_scale(o, d.opa), d.blend_mode, m ? &mask[i] : nullptr);
                }
            }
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
        int32_t rin = r - bw > 0 ? r - bw : 0;
        bool has_inner = in.x1 <= in.x2 && in.y1 <= in.y2;
        for (int32_t y = draw.y1; y <= draw.y2; y++) {
            for (int32_t i = 0; i < n; i++) {
                int32_t x = draw.x1 + i;
                int32_t cov = rr_coverage(a, r, x, y) - (has_inner ? rr_coverage(in, rin, x, y) : 0);
                mask[i] = static_cast<uint8_t>(cov < 0 ? 0 : cov);
            }
            blend_span(target, draw.x1, y, n, d.border_color, opa_scale(d.border_opa, d.opa), d.blend_mode, mask);
        }
    }
    lv_free(mask);
}

void exec_clear(lv_draw_task_t* t) {
    Target target(t->target);
    lv_area_t a;
    if (!gfx::area_intersect(&a, &t->area, &target.area)) return;
    uint32_t bytes = static_cast<uint32_t>(lv_area_get_width(&a)) * target.bpp;
    for (int32_t y = a.y1; y <= a.y2; y++) memset(target.at(a.x1, y), 0, bytes);
}

void exec_composite(lv_draw_task_t* t) {
    Target target(t->target);
    Target src(t->src);
    lv_area_t a;
    if (!gfx::area_intersect(&a, &t->clip, &target.area)) return;
    if (!gfx::area_intersect(&a, &a, &src.area)) return;
    int32_t r = t->mask_radius > 0 ? clamp_radius(t->mask_radius, t->mask_area) : 0;
    for (int32_t y = a.y1; y <= a.y2; y++) {
        const uint8_t* s = src.at(a.x1, y);
        for (int32_t x = a.x1; x <= a.x2; x++, s += 4) {
            uint32_t sa = s[3];
            if (sa == 0) continue;
            uint32_t alpha = (sa * t->opa + 127u) / 255u;
            if (t->mask_radius > 0) alpha = (alpha * rr_coverage(t->mask_area, r, x, y) + 127u) / 255u;
            if (alpha == 0) continue;
            lv_color_t c{s[0], s[1], s[2]};
            blend_span(target, x, y, 1, c, static_cast<lv_opa_t>(alpha), t->blend_mode, nullptr);
        }
    }
}

void draw_missing_glyph_box(const Target& target, const lv_area_t& clip, const lv_area_t& box, lv_color_t c, lv_opa_t opa,
                      lv_blend_mode_t mode) {
    for (int32_t y = box.y1; y <= box.y2; y++) {
        for (int32_t x = box.x1; x <= box.x2; x++) {
            bool edge = x == box.x1 || x == box.x2 || y == box.y1 || y == box.y2;
            if (!edge || x < clip.x1 || x > clip.x2 || y < clip.y1 || y > clip.y2) continue;
            blend_span(target, x, y, 1, c, opa, mode, nullptr);
        }
    }
}

void exec_label(lv_draw_task_t* t) {
    Target target(t->target);
    const lv_draw_label_dsc_t& d = t->label;
    lv_area_t clip;
    if (!gfx::area_intersect(&clip, &t->clip, &target.area)) return;
    const char* text = t->text;
    const lv_font_t* font = d.font != nullptr ? d.font : LV_FONT_DEFAULT;
    int32_t max_w = lv_area_get_width(&t->area);
    int32_t line_h = lv_font_get_line_height(font);
    int32_t y = t->area.y1;
    uint32_t start = 0, total = static_cast<uint32_t>(strlen(text));
    while (true) {
        uint32_t next = 0;
        uint32_t len = gfx::text_next_line(text, start, font, d.letter_space, max_w, &next);
        if (y > clip.y2) break;
        int32_t w = lv_text_get_width(text + start, len, font, d.letter_space);
        int32_t x = t->area.x1;
        if (d.align == LV_TEXT_ALIGN_CENTER) x += (max_w - w) / 2;
        if (d.align == LV_TEXT_ALIGN_RIGHT) x += max_w - w;
        int32_t base = y + line_h - font->base_line;
        uint32_t i = start;
        while (i < start + len) {
            uint32_t letter = lv_text_encoded_next(text, &i);
            uint32_t j = i;
            uint32_t next_letter = i < start + len ? lv_text_encoded_next(text, &j) : 0;
            lv_font_glyph_dsc_t g;
            bool found = lv_font_get_glyph_dsc(font, &g, letter, next_letter);
            if (!found) {
                lv_area_t box{x, base - (line_h - font->base_line) + 1, x + g.adv_w - 2, base - 1};
                draw_missing_glyph_box(target, clip, box, d.color, d.opa, d.blend_mode);
            } else if (g.box_w > 0 && g.box_h > 0) {
                const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
                int32_t gx = x + g.ofs_x;
                int32_t gy = base - g.ofs_y - g.box_h;
                for (int32_t row = 0; row < g.box_h && bmp != nullptr; row++) {
                    int32_t py = gy + row;
                    if (py < clip.y1 || py > clip.y2) continue;
                    int32_t x0 = gx, x1 = gx + g.box_w - 1;
                    if (x0 < clip.x1) x0 = clip.x1;
                    if (x1 > clip.x2) x1 = clip.x2;
                    if (x0 > x1) continue;
                    blend_span(target, x0, py, x1 - x0 + 1, d.color, d.opa, d.blend_mode,
                               bmp + row * g.box_w + (x0 - gx));
                }
            }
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
    }
}

// ---- the worker thread ----

struct DrawUnit {
    lv_thread_t thread;
    lv_thread_sync_t work;
    lv_thread_sync_t done;
    lv_draw_task_t* queue;
    volatile bool quit;
    bool started;
};
DrawUnit unit;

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
    LV_ASSERT(lv_thread_init(&unit.thread, LV_DRAW_SW_THREAD_NAME, LV_DRAW_SW_THREAD_PRIO, draw_worker,
                             LV_DRAW_SW_THREAD_STACK_SIZE, nullptr) == LV_RESULT_OK);
    unit.started = true;
}

void draw_sw_deinit() {
    if (!unit.started) return;
    // The worker ends by returning: the OS layer need not delete threads.
    unit.quit = true;
    lv_thread_sync_signal(&unit.work);
    lv_thread_sync_wait(&unit.done);
    lv_thread_sync_delete(&unit.work);
    lv_thread_sync_delete(&unit.done);
    unit.started = false;
}

void draw_layer_dispatch(lv_layer_t* layer) {
    lv_layer_t* root = root_of(layer);
    if (root->task_head != nullptr) {
        unit.queue = root->task_head;
        lv_thread_sync_signal(&unit.work);
        lv_thread_sync_wait(&unit.done);
        unit.queue = nullptr;
        for (lv_draw_task_t* t = root->task_head; t != nullptr;) {
            lv_draw_task_t* next = t->next;
            lv_free(t->text);
            lv_free(t);
            t = next;
        }
        root->task_head = nullptr;
        root->task_tail = nullptr;
    }
    for (auto* tl = static_cast<TempLayer*>(root->temp_layers); tl != nullptr;) {
        TempLayer* next = tl->next;
        lv_free(tl->buf.data);
        lv_free(tl);
        tl = next;
    }
    root->temp_layers = nullptr;
}

lv_layer_t* draw_layer_create_child(lv_layer_t* parent, const lv_area_t* area) {
    auto* tl = static_cast<TempLayer*>(lv_malloc(sizeof(TempLayer)));
    uint32_t w = static_cast<uint32_t>(lv_area_get_width(area)), h = static_cast<uint32_t>(lv_area_get_height(area));
    uint32_t stride = lv_draw_buf_width_to_stride(w, LV_COLOR_FORMAT_ARGB8888);
    lv_draw_buf_init(&tl->buf, w, h, LV_COLOR_FORMAT_ARGB8888, stride, lv_malloc(stride * h), stride * h);
    tl->layer.draw_buf = &tl->buf;
    tl->layer.buf_area = *area;
    tl->layer.clip_area = *area;
    tl->layer.color_format = LV_COLOR_FORMAT_ARGB8888;
    tl->layer.parent = parent;
    lv_layer_t* root = root_of(parent);
    tl->next = static_cast<TempLayer*>(root->temp_layers);
    root->temp_layers = tl;
    return &tl->layer;
}

void draw_layer_composite(lv_layer_t* parent, lv_layer_t* child, lv_opa_t opa, lv_blend_mode_t mode,
                          const lv_area_t* mask_area, int32_t mask_radius) {
    lv_draw_task_t* t = task_add(parent, TaskType::Composite, &child->buf_area);
    t->src = child;
    t->opa = opa;
    t->blend_mode = mode;
    if (mask_area != nullptr) t->mask_area = *mask_area;
    t->mask_radius = mask_area != nullptr ? mask_radius : 0;
}

void draw_clear(lv_layer_t* layer, const lv_area_t* area) {
    task_add(layer, TaskType::Clear, area);
}

}  // namespace gfx

// ---- drawing calls ----

void lv_layer_init(lv_layer_t* layer, lv_draw_buf_t* draw_buf) {
    memset(layer, 0, sizeof(*layer));
    layer->draw_buf = draw_buf;
    layer->buf_area = lv_area_t{0, 0, static_cast<int32_t>(draw_buf->w) - 1, static_cast<int32_t>(draw_buf->h) - 1};
    layer->clip_area = layer->buf_area;
    layer->color_format = draw_buf->cf;
}

void lv_draw_layer_finish(lv_layer_t* layer) {
    gfx::draw_layer_dispatch(layer);
}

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

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    LV_ASSERT_NULL(layer);
    LV_ASSERT_NULL(dsc);
    if (dsc->text == nullptr || dsc->opa == 0) return;
    lv_draw_task_t* t = task_add(layer, TaskType::Label, coords);
    t->label = *dsc;
    t->text = lv_strdup(dsc->text);
    t->label.text = t->text;
}
