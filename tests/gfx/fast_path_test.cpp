// The renderer's short cuts against its general paths: random scenes of rectangles, borders,
// gradients, images of every format (stretched or not), labels, half-opaque and blended subtrees,
// rounded clips and canvases, drawn once with the general per-pixel paths only and once as usual, must
// give the same bytes on both display formats; style properties resolved together must read as they
// do one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gfx_env.h"
#include "gfx_private.h"

namespace {

using gfx_env::Display;

// With a fixed seed a scene can be built again, so the seed in a failure message is enough to find
// it. The order of the draws matters: adding or removing one call shifts the values of all that
// follow.
struct Random {
    std::mt19937 gen;
    explicit Random(uint32_t seed) : gen(seed) {}
    // Both ends are included, and lo must not exceed hi, as the distribution requires.
    int32_t in(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); }
    bool chance(int percent) { return in(0, 99) < percent; }
    uint8_t byte() { return static_cast<uint8_t>(in(0, 255)); }
    lv_color_t color() { return lv_color_make(byte(), byte(), byte()); }
    // Mostly the common values (0, full), else anything.
    lv_opa_t opa() {
        // A quarter of the results are full, a quarter zero, and half come from byte(), which can
        // also hit either end.
        int k = in(0, 3);
        if (k == 0) return LV_OPA_COVER;
        return k == 1 ? static_cast<lv_opa_t>(LV_OPA_TRANSP) : byte();
    }
    lv_blend_mode_t mode() {
        return chance(70) ? LV_BLEND_MODE_NORMAL : static_cast<lv_blend_mode_t>(in(1, 4));
    }
};

// The pixels of one image (kept until the scene is gone).
struct Picture {
    // LVGL gets the address of dsc, and dsc.data points into the vector below, so the Picture must
    // not move and the vector must not be resized while an image uses them.
    lv_image_dsc_t dsc{};
    std::vector<uint8_t> data;
};

void random_image(Random& r, Picture* pic) {
    const lv_color_format_t formats[] = {LV_COLOR_FORMAT_L8,       LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_ARGB8888,
                                         LV_COLOR_FORMAT_ARGB8888, LV_COLOR_FORMAT_A8,     LV_COLOR_FORMAT_I1};
    lv_color_format_t cf = formats[r.in(0, 5)];
    uint32_t w = static_cast<uint32_t>(r.in(1, 40)), h = static_cast<uint32_t>(r.in(1, 20));
    // Up to three extra bytes a row make the stride differ from the tight width, so a path that
    // steps by width instead of header.stride would read the wrong pixels.
    uint32_t stride = lv_draw_buf_width_to_stride(w, cf) + static_cast<uint32_t>(r.in(0, 3));
    // An I1 image starts with a palette of two four-byte colours, hence the 8 bytes before the
    // rows: with h = 5 and stride = 3 the buffer takes 8 + 15 = 23 bytes.
    pic->data.resize((cf == LV_COLOR_FORMAT_I1 ? 8 : 0) + stride * h);
    for (uint8_t& b : pic->data) {
        // Bytes of 0 and 255 (transparent and opaque pixels, blank premultiplied ones) are common.
        b = r.byte();
        if (r.chance(30)) b = r.chance(50) ? 0 : 255;
    }
    pic->dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    pic->dsc.header.cf = cf;
    pic->dsc.header.w = w;
    pic->dsc.header.h = h;
    pic->dsc.header.stride = stride;
    // The bytes stay random under the premultiplied flag, so a colour channel may exceed its
    // alpha; the paths have to agree on such pixels too.
    if (cf == LV_COLOR_FORMAT_ARGB8888 && r.chance(50)) pic->dsc.header.flags = LV_IMAGE_FLAGS_PREMULTIPLIED;
    pic->dsc.data_size = static_cast<uint32_t>(pic->data.size());
    pic->dsc.data = pic->data.data();
}

void random_box_style(Random& r, lv_obj_t* obj) {
    lv_obj_set_style_bg_color(obj, r.color(), 0);
    lv_obj_set_style_bg_opa(obj, r.opa(), 0);
    if (r.chance(40)) lv_obj_set_style_radius(obj, r.in(0, 12), 0);
    if (r.chance(40)) {
        lv_obj_set_style_border_width(obj, r.in(1, 4), 0);
        lv_obj_set_style_border_color(obj, r.color(), 0);
        lv_obj_set_style_border_opa(obj, r.opa(), 0);
        // The sides are bit flags, so 0 to 15 covers the combinations of four sides, from none to
        // a full frame.
        lv_obj_set_style_border_side(obj, static_cast<lv_border_side_t>(r.in(0, 15)), 0);
    }
    if (r.chance(30)) {
        lv_obj_set_style_bg_grad_dir(obj, r.chance(50) ? LV_GRAD_DIR_HOR : LV_GRAD_DIR_VER, 0);
        lv_obj_set_style_bg_grad_color(obj, r.color(), 0);
        // The two stops are drawn independently, so the second may lie before the first or on it,
        // which leaves no distance to interpolate over.
        lv_obj_set_style_bg_main_stop(obj, r.in(0, 255), 0);
        lv_obj_set_style_bg_grad_stop(obj, r.in(0, 255), 0);
    }
    if (r.chance(25)) lv_obj_set_style_opa(obj, r.opa(), 0);
    if (r.chance(20)) lv_obj_set_style_blend_mode(obj, r.mode(), 0);
    if (r.chance(20)) lv_obj_set_style_clip_corner(obj, true, 0);
}

void place(Random& r, lv_obj_t* obj, int32_t w, int32_t h) {
    // Many boxes are cut by an edge: with w = 72, x runs from -18 to 70, and a width of 1 to 72
    // can reach past the right side or end before the left one.
    lv_obj_set_pos(obj, r.in(-w / 4, w - 2), r.in(-h / 4, h - 2));
    lv_obj_set_size(obj, r.in(1, w), r.in(1, h));
}

// A canvas of a random format with a few shapes, an image and a text drawn on it.
void random_canvas(Random& r, lv_obj_t* parent, std::vector<uint8_t>* buf, Picture* pic) {
    const lv_color_format_t formats[] = {LV_COLOR_FORMAT_L8, LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_ARGB8888};
    lv_color_format_t cf = formats[r.in(0, 2)];
    int32_t w = r.in(4, 40), h = r.in(4, 20);
    // The canvas draws into this buffer without owning it, so the Scene holds it and must outlive
    // the canvas.
    buf->assign(lv_draw_buf_width_to_stride(static_cast<uint32_t>(w), cf) * static_cast<uint32_t>(h), 0);
    lv_obj_t* canvas = lv_canvas_create(parent);
    lv_obj_set_pos(canvas, r.in(-4, 60), r.in(-4, 40));
    lv_canvas_set_buffer(canvas, buf->data(), w, h, cf);
    lv_canvas_fill_bg(canvas, r.color(), r.opa());
    lv_layer_t layer;
    // The draw calls up to lv_canvas_finish_layer() add tasks to this layer, so the picture has to
    // live until then. The canvas is painted while the scene is built, and draw() later shows the
    // same buffer in both modes.
    lv_canvas_init_layer(canvas, &layer);
    for (int i = r.in(1, 3); i > 0; i--) {
        lv_draw_rect_dsc_t rect;
        lv_draw_rect_dsc_init(&rect);
        rect.bg_color = r.color();
        rect.bg_opa = r.opa();
        rect.radius = r.in(0, 6);
        rect.border_width = r.in(0, 2);
        rect.border_color = r.color();
        rect.border_opa = r.opa();
        rect.blend_mode = r.mode();
        lv_area_t a{r.in(-4, w), r.in(-4, h), 0, 0};
        // Area ends are inclusive, so adding 0 still gives one column. Starts from -4 to w put
        // part or all of a shape outside the canvas and bring clipping into play.
        a.x2 = a.x1 + r.in(0, w);
        a.y2 = a.y1 + r.in(0, h);
        lv_draw_rect(&layer, &rect, &a);
    }
    random_image(r, pic);
    lv_draw_image_dsc_t img;
    lv_draw_image_dsc_init(&img);
    img.src = &pic->dsc;
    img.opa = r.opa();
    img.blend_mode = r.mode();
    img.recolor = r.color();
    img.recolor_opa = r.chance(60) ? 0 : r.opa();
    lv_area_t a{r.in(-4, w), r.in(-4, h), 0, 0};
    // Width and height choose separately between the image's own size and a random one, so an area
    // may match in one direction only. The -1 is for the inclusive end: 30 pixels from x1 = 5 end
    // at x2 = 34.
    a.x2 = a.x1 + (r.chance(50) ? static_cast<int32_t>(pic->dsc.header.w) : r.in(1, 2 * w)) - 1;
    a.y2 = a.y1 + (r.chance(50) ? static_cast<int32_t>(pic->dsc.header.h) : r.in(1, 2 * h)) - 1;
    lv_draw_image(&layer, &img, &a);
    lv_draw_label_dsc_t label;
    lv_draw_label_dsc_init(&label);
    label.text = "Ag 5:";
    label.color = r.color();
    label.opa = r.opa();
    label.blend_mode = r.mode();
    lv_area_t t{r.in(-4, w), r.in(-4, h), w, h};
    if (t.x2 < t.x1) t.x2 = t.x1;
    if (t.y2 < t.y1) t.y2 = t.y1;
    lv_draw_label(&layer, &label, &t);
    lv_canvas_finish_layer(canvas, &layer);
}

struct Scene {
    // Both vectors have their full length from the start, because LVGL keeps pointers into them.
    // build() makes at most 14 items and each takes at most one picture, so 20 cannot run out.
    std::vector<Picture> pictures = std::vector<Picture>(20);
    std::vector<std::vector<uint8_t>> canvases = std::vector<std::vector<uint8_t>>(2);
};

// Deleting a child moves the others down, so index 0 is the next one until none is left. The
// screen itself stays, and build() overwrites its background.
void clean(const Display& d) {
    lv_obj_t* scr = lv_display_get_screen_active(d.disp);
    while (lv_obj_get_child_count(scr) > 0) lv_obj_delete(lv_obj_get_child(scr, 0));
}

void build(Random& r, const Display& d, Scene* scene) {
    lv_obj_t* scr = lv_display_get_screen_active(d.disp);
    lv_obj_set_style_bg_color(scr, r.color(), 0);
    lv_obj_set_style_bg_opa(scr, r.opa(), 0);
    // Only boxes are added here, so images, labels and canvases are leaves, while boxes can nest
    // and apply their opacity, blending and clipping to what lies inside.
    std::vector<lv_obj_t*> parents{scr};
    size_t next_picture = 0, next_canvas = 0;
    for (int i = r.in(2, 14); i > 0; i--) {
        lv_obj_t* parent = parents[static_cast<size_t>(r.in(0, static_cast<int32_t>(parents.size()) - 1))];
        // Of ten values, four make a box, three an image, two a label and one a canvas. Once both
        // canvases are used that last value adds nothing, so a scene can have fewer items than the
        // count drawn.
        int k = r.in(0, 9);
        if (k < 4) {
            lv_obj_t* box = lv_obj_create(parent);
            lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
            place(r, box, d.w, d.h);
            random_box_style(r, box);
            parents.push_back(box);
        } else if (k < 7 && next_picture < scene->pictures.size()) {
            Picture* pic = &scene->pictures[next_picture++];
            random_image(r, pic);
            lv_obj_t* img = lv_image_create(parent);
            lv_obj_set_pos(img, r.in(-8, d.w - 2), r.in(-8, d.h - 2));
            if (r.chance(50)) {  // stretched, as the front's mirror is
                lv_obj_set_size(img, r.in(1, 3 * static_cast<int32_t>(pic->dsc.header.w)),
                                r.in(1, 3 * static_cast<int32_t>(pic->dsc.header.h)));
                lv_image_set_inner_align(img, LV_IMAGE_ALIGN_STRETCH);
            }
            lv_image_set_src(img, &pic->dsc);
            lv_obj_set_style_image_opa(img, r.opa(), 0);
            lv_obj_set_style_text_color(img, r.color(), 0);
            if (r.chance(30)) {
                lv_obj_set_style_image_recolor(img, r.color(), 0);
                lv_obj_set_style_image_recolor_opa(img, r.opa(), 0);
            }
            if (r.chance(15)) lv_obj_set_style_opa(img, r.opa(), 0);
            if (r.chance(15)) lv_obj_set_style_blend_mode(img, r.mode(), 0);
        } else if (k < 9) {
            lv_obj_t* label = lv_label_create(parent);
            lv_obj_set_pos(label, r.in(-8, d.w - 2), r.in(-4, d.h - 2));
            lv_label_set_text(label, r.chance(50) ? "12:34 left" : "Focus#ff0000 red# ok");
            // The second text carries LVGL's colour markup: with recolouring on, "red" is drawn in
            // ff0000 without the marks; with it off, the marks are printed as plain characters.
            lv_label_set_recolor(label, r.chance(50));
            lv_obj_set_style_text_color(label, r.color(), 0);
            lv_obj_set_style_text_opa(label, r.opa(), 0);
            if (r.chance(20)) lv_obj_set_style_opa(label, r.opa(), 0);
            if (r.chance(15)) lv_obj_set_style_blend_mode(label, r.mode(), 0);
        } else if (next_canvas < scene->canvases.size()) {
            random_canvas(r, parent, &scene->canvases[next_canvas], &scene->pictures[next_picture++]);
            next_canvas++;
        }
    }
}

// Renders the present objects and returns a copy of the frame, so a later call cannot change an
// earlier result. The flag is put back to false so that later drawing takes the usual paths.
std::vector<uint8_t> draw(const Display& d, bool reference, const lv_area_t* area) {
    gfx::g.draw_reference = reference;
    // A refresh repaints only what was invalidated; without this, the second draw of an unchanged
    // scene would leave the first one's pixels in place and the comparison would prove nothing.
    if (area != nullptr) {
        lv_display_invalidate_area(d.disp, area);
    } else {
        lv_obj_invalidate(lv_display_get_screen_active(d.disp));
    }
    lv_display_refresh(d.disp);
    gfx::g.draw_reference = false;
    return d.frame;
}

TEST(GfxFastPaths, RandomScenesMatchTheGeneralPaths) {
    gfx_env::run([] {
        for (lv_color_format_t cf : {LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_L8}) {
            Display* d = cf == LV_COLOR_FORMAT_L8 ? gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8)
                                                  : gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
            int differing = 0;
            for (uint32_t seed = 1; seed <= 300 && differing < 3; seed++) {
                // The format is part of the seed, so the two displays get different scenes for the
                // same loop value. The product wraps at 32 bits, which is well defined for
                // unsigned numbers.
                Random r(seed * 2654435761u + static_cast<uint32_t>(cf));
                Scene scene;
                build(r, *d, &scene);
                // The whole screen, then a small area over the same picture (clipped tasks).
                std::vector<uint8_t> general = draw(*d, true, nullptr);
                std::vector<uint8_t> fast = draw(*d, false, nullptr);
                lv_area_t part{r.in(0, d->w - 1), r.in(0, d->h - 1), 0, 0};
                // The area starts on the display but may end beyond it: at a width of 72, x1 = 71
                // plus 36 gives 107, and LVGL cuts it to the display.
                part.x2 = part.x1 + r.in(0, d->w / 2);
                part.y2 = part.y1 + r.in(0, d->h / 2);
                // Without this filler the frame would still hold the finished picture, and a pixel
                // left unpainted inside the area would look right. Both partial draws need the
                // same filler, since the pixels outside the area are compared too.
                memset(d->frame.data(), 0x5A, d->frame.size());
                std::vector<uint8_t> general_part = draw(*d, true, &part);
                memset(d->frame.data(), 0x5A, d->frame.size());
                std::vector<uint8_t> fast_part = draw(*d, false, &part);
                bool same = general == fast && general_part == fast_part;
                EXPECT_TRUE(same) << "seed " << seed << " on " << (cf == LV_COLOR_FORMAT_L8 ? "L8" : "RGB888");
                if (!same) differing++;
                clean(*d);  // before the scene's pixels go
            }
            gfx_env::display_delete(d);
        }
    });
}

// Several properties resolved in one walk over an object's styles give what one lookup each gives:
// random stacks of shared and local styles on every part and state, on a chain of ancestors (the
// inherited text properties), for every property at once.
TEST(GfxFastPaths, StylePropertiesInOneWalkMatchSingleLookups) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        const lv_style_selector_t parts[] = {LV_PART_MAIN, LV_PART_SCROLLBAR, LV_PART_INDICATOR};
        const lv_state_t states[] = {LV_STATE_DEFAULT, LV_STATE_FOCUSED, LV_STATE_EDITED, LV_STATE_DISABLED,
                                     LV_STATE_FOCUSED | LV_STATE_EDITED};
        std::vector<lv_style_prop_t> props;
        // Property 0 is LVGL's invalid marker, so the list starts at 1.
        for (int p = 1; p < LV_STYLE_PROP_COUNT; p++) props.push_back(static_cast<lv_style_prop_t>(p));
        for (uint32_t seed = 1; seed <= 300; seed++) {
            Random r(seed);
            // Objects keep pointers to these styles, so the vector must not grow while they are in
            // use.
            std::vector<lv_style_t> shared(6);
            for (lv_style_t& st : shared) {
                lv_style_init(&st);
                for (int k = r.in(0, 8); k > 0; k--) {
                    lv_style_value_t v{};
                    v.num = r.in(-5, 300);
                    lv_style_set_prop(&st, props[static_cast<size_t>(r.in(0, static_cast<int32_t>(props.size()) - 1))], v);
                }
            }
            lv_obj_t* chain[4];
            lv_obj_t* parent = lv_display_get_screen_active(d->disp);
            for (lv_obj_t*& obj : chain) {
                obj = lv_obj_create(parent);
                for (int k = r.in(0, 5); k > 0; k--) {
                    // Part and state are separate bits of one selector, so a style can apply to
                    // the indicator while focused and edited, for example. The state added to the
                    // object below decides which of them count.
                    lv_style_selector_t sel = parts[r.in(0, 2)] | states[r.in(0, 4)];
                    if (r.chance(50)) {
                        lv_obj_add_style(obj, &shared[static_cast<size_t>(r.in(0, 5))], sel);
                    } else {
                        lv_style_value_t v{};
                        v.num = r.in(-5, 300);
                        lv_obj_set_local_style_prop(
                            obj, props[static_cast<size_t>(r.in(0, static_cast<int32_t>(props.size()) - 1))], v, sel);
                    }
                }
                lv_obj_add_state(obj, states[r.in(0, 4)]);
                parent = obj;
            }
            for (lv_obj_t* obj : chain) {
                for (lv_part_t part : parts) {
                    std::vector<lv_style_value_t> many(props.size());
                    // At most 32 at once: the properties in two halves.
                    size_t half = props.size() / 2;
                    // An odd count leaves the extra property to the second half: 63 gives 31 and
                    // 32. Beyond 64 properties two calls would no longer keep to the limit.
                    gfx::obj_get_style_props(obj, part, props.data(), static_cast<uint32_t>(half), many.data());
                    gfx::obj_get_style_props(obj, part, props.data() + half, static_cast<uint32_t>(props.size() - half),
                                             many.data() + half);
                    for (size_t k = 0; k < props.size(); k++) {
                        lv_style_value_t one = lv_obj_get_style_prop(obj, part, props[k]);
                        // The whole union is compared, since a property may hold a number, a
                        // colour or a pointer.
                        ASSERT_EQ(memcmp(&one, &many[k], sizeof(one)), 0)
                            << "seed " << seed << " part " << part << " property " << props[k];
                    }
                }
            }
            // Deleting the first object takes its descendants along. This comes before the resets,
            // which free property storage the objects still refer to.
            lv_obj_delete(chain[0]);
            for (lv_style_t& st : shared) lv_style_reset(&st);
        }
        gfx_env::display_delete(d);
    });
}

}  // namespace
