// Partial refreshes equal full ones: one scene on two displays of the same format; each mutation is
// applied to both, the first redraws only what was invalidated, the second everything, and the frames
// must be equal byte for byte (a missed invalidation shows as a stale pixel).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

struct Scene {
    Display* d;
    lv_obj_t* labels[5];
    lv_obj_t* image;
    lv_obj_t* canvas;
    lv_obj_t* rounded;
    lv_obj_t* half;
    lv_obj_t* multiply;
    lv_obj_t* list;
    lv_group_t* group;
    // The canvas draws straight into this memory, so the scene must outlive its display and the
    // vector must not be resized after build.
    std::vector<uint8_t> canvas_buf;
};

std::vector<uint8_t> g_icon_a(8 * 8), g_icon_b(8 * 8);
// A8 has one byte per pixel, so a row of 8 takes 8 bytes and the image 64. The descriptor only
// points at the vector's data, so px must keep its storage for as long as the descriptor is used.
lv_image_dsc_t icon_dsc(std::vector<uint8_t>* px) {
    lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_A8;
    dsc.header.w = 8;
    dsc.header.h = 8;
    dsc.header.stride = 8;
    dsc.data_size = 64;
    dsc.data = px->data();
    return dsc;
}
// Kept at file level because both scenes pass these addresses to lv_image_set_src, and they must
// stay valid while the images exist.
lv_image_dsc_t g_dsc_a, g_dsc_b;

lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    return o;
}

void build(Scene* s, int32_t w, int32_t h, lv_color_format_t cf) {
    s->d = gfx_env::display_create(w, h, cf);
    lv_obj_t* scr = lv_display_get_screen_active(s->d->disp);
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x202020), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_text_color(scr, lv_color_hex(0xE0E0E0), 0);
    lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
    const lv_label_long_mode_t modes[] = {LV_LABEL_LONG_WRAP, LV_LABEL_LONG_DOT, LV_LABEL_LONG_SCROLL,
                                          LV_LABEL_LONG_SCROLL_CIRCULAR, LV_LABEL_LONG_CLIP};
    for (int i = 0; i < 5; i++) {
        lv_obj_t* l = lv_label_create(scr);
        // Three labels per row: label 4 lands at x 24, y 7.
        lv_obj_set_pos(l, (i % 3) * 24, (i / 3) * 7);
        // Only the wrapping label takes its height from its text, so changing that text can also
        // change the area to redraw.
        lv_obj_set_size(l, 22, i == 0 ? LV_SIZE_CONTENT : 6);
        lv_label_set_long_mode(l, modes[i]);
        lv_label_set_recolor(l, i == 0);
        lv_obj_set_style_anim_duration(l, 400, 0);
        lv_label_set_text(l, i == 0 ? "#FF8000 Wrap# me ok" : "Scrolling text here");
        s->labels[i] = l;
    }
    s->image = lv_image_create(scr);
    // Placed from the right edge, as others are from the bottom, so one scene fits both 72x16 and
    // 160x80.
    lv_obj_set_pos(s->image, w - 10, 1);
    // An A8 image carries only coverage, so its visible colour comes from this style.
    lv_obj_set_style_image_recolor(s->image, lv_color_hex(0x00C0FF), 0);
    lv_obj_set_style_image_recolor_opa(s->image, LV_OPA_COVER, 0);
    lv_image_set_src(s->image, &g_dsc_a);
    // 6 x 4 pixels of 3 bytes, 72 in all. Sized before the canvas gets the pointer, since a later
    // reallocation would leave it pointing at freed memory.
    s->canvas_buf.assign(6 * 4 * 3, 0);
    s->canvas = lv_canvas_create(scr);
    lv_obj_set_pos(s->canvas, w - 20, h - 5);
    lv_canvas_set_buffer(s->canvas, s->canvas_buf.data(), 6, 4, LV_COLOR_FORMAT_RGB888);
    lv_canvas_fill_bg(s->canvas, lv_color_hex(0x8000FF), LV_OPA_COVER);
    s->rounded = rect(scr, 4, h - 9, 16, 8, 0x004080);
    lv_obj_set_style_radius(s->rounded, 3, 0);
    lv_obj_set_style_clip_corner(s->rounded, true, 0);
    // Starts outside the parent's top left corner, so the rounded clipping has something to cut.
    rect(s->rounded, -2, -2, 8, 8, 0xFFFF00);
    s->half = rect(scr, 24, h - 8, 10, 6, 0xFF0000);
    lv_obj_set_style_opa(s->half, LV_OPA_50, 0);
    rect(s->half, 2, 2, 4, 3, 0x00FF00);
    // Covers x 30 to 37 and so overlaps the translucent box at 24 to 33. The result of a multiply
    // depends on what lies below, so a partial redraw must repaint those layers too.
    s->multiply = rect(scr, 30, h - 6, 8, 5, 0x808080);
    lv_obj_set_style_blend_mode(s->multiply, LV_BLEND_MODE_MULTIPLY, 0);
    s->list = lv_obj_create(scr);
    lv_obj_set_pos(s->list, 40, 3);
    lv_obj_set_size(s->list, 18, 12);
    lv_obj_set_flex_flow(s->list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scroll_snap_y(s->list, LV_SCROLL_SNAP_CENTER);
    lv_obj_set_style_width(s->list, 2, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(s->list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(s->list, lv_color_white(), LV_PART_SCROLLBAR);
    s->group = lv_group_create();
    for (int i = 0; i < 6; i++) {
        // Six items of height 4 make 24 pixels in a window of 12, so the list scrolls. Three greys
        // alternate (0x303030, 0x505050, 0x707070), so a wrong scroll offset changes pixels.
        lv_obj_t* item = rect(s->list, 0, 0, 14, 4, 0x303030 + 0x202020 * static_cast<uint32_t>(i % 3));
        lv_obj_set_style_bg_color(item, lv_color_hex(0xFFFFFF), LV_STATE_FOCUSED);
        lv_obj_add_flag(item, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
        lv_group_add_obj(s->group, item);
    }
}

struct Mutation {
    const char* what;
    std::function<void(Scene*)> apply;
    uint32_t run_ms;  // time to let pass (timers and animations) afterwards
};

void compare_after_each(int32_t w, int32_t h, lv_color_format_t cf) {
    // The patterns repeat every 9 and 7 pixels, not every 8, so neighbouring rows differ. The
    // values stay within a byte: at most 240 in the first, at least 75 in the second.
    for (int i = 0; i < 64; i++) {
        g_icon_a[static_cast<size_t>(i)] = static_cast<uint8_t>((i % 9) * 30);
        g_icon_b[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - (i % 7) * 30);
    }
    g_dsc_a = icon_dsc(&g_icon_a);
    g_dsc_b = icon_dsc(&g_icon_b);
    // The mutations run in order on the same two scenes and build on each other: "show" needs
    // "hide" before it, and "translate" needs the box visible again.
    const Mutation mutations[] = {
        {"move", [](Scene* s) { lv_obj_set_pos(s->half, 20, lv_obj_get_y(s->half) - 1); }, 0},
        {"resize", [](Scene* s) { lv_obj_set_size(s->rounded, 12, 7); }, 0},
        {"hide", [](Scene* s) { lv_obj_add_flag(s->multiply, LV_OBJ_FLAG_HIDDEN); }, 0},
        {"show", [](Scene* s) { lv_obj_remove_flag(s->multiply, LV_OBJ_FLAG_HIDDEN); }, 0},
        {"recolour",
         [](Scene* s) { lv_obj_set_style_bg_color(lv_obj_get_child(s->rounded, 0), lv_color_hex(0xFF00FF), 0); }, 0},
        {"opa step", [](Scene* s) { lv_obj_set_style_opa(s->half, LV_OPA_70, 0); }, 0},
        {"translate", [](Scene* s) { lv_obj_set_style_translate_x(s->multiply, -3, 0); }, 0},
        {"scroll by", [](Scene* s) { lv_obj_scroll_by_bounded(s->list, 0, -5, LV_ANIM_OFF); }, 0},
        {"focus with snap",
         [](Scene* s) {
             // Two steps from the first item, which took the focus when it was added, lead to the
             // third, so the list has to scroll to centre it.
             lv_group_focus_next(s->group);
             lv_group_focus_next(s->group);
         },
         500},
        {"text change", [](Scene* s) { lv_label_set_text(s->labels[0], "Other #00FF00 words# go"); }, 0},
        {"image source", [](Scene* s) { lv_image_set_src(s->image, &g_dsc_b); }, 0},
        {"label scroll tick", [](Scene*) {}, 130},
        {"canvas draw",
         [](Scene* s) {
             lv_layer_t layer;
             lv_canvas_init_layer(s->canvas, &layer);
             lv_draw_rect_dsc_t r;
             lv_draw_rect_dsc_init(&r);
             r.bg_color = lv_color_hex(0x00FF80);
             // Area corners are inclusive, so this covers 3 x 2 pixels inside the 6 x 4 canvas.
             lv_area_t a{1, 1, 3, 2};
             lv_draw_rect(&layer, &r, &a);
             // Completes the drawing while layer, which lives on this stack frame, still exists.
             lv_canvas_finish_layer(s->canvas, &layer);
         },
         0},
        {"delete a child", [](Scene* s) { lv_obj_delete(lv_obj_get_child(s->half, 0)); }, 0},
        {"scroll tick again", [](Scene*) {}, 270},
    };
    gfx_env::run([&] {
        Scene a, b;
        build(&a, w, h, cf);
        build(&b, w, h, cf);
        lv_display_refresh(a.d->disp);
        lv_display_refresh(b.d->disp);
        // The starting frames must match, or a later difference could not be blamed on a mutation.
        ASSERT_TRUE(a.d->frame == b.d->frame);
        for (const Mutation& m : mutations) {
            m.apply(&a);
            m.apply(&b);
            // Both scenes share one clock and one timer handler, so their label and scroll
            // animations stay in step. 130 ms makes 13 steps.
            for (uint32_t t = 0; t < m.run_ms; t += 10) {
                gfx_env::advance(10);
                lv_timer_handler();  // refreshes both displays, each its invalidated areas
            }
            lv_display_refresh(a.d->disp);
            lv_area_t all{0, 0, w - 1, h - 1};
            // Only the second display is invalidated as a whole, which makes it the reference. The
            // corners are inclusive, hence w - 1 and h - 1.
            lv_display_invalidate_area(b.d->disp, &all);
            lv_display_refresh(b.d->disp);
            EXPECT_TRUE(a.d->frame == b.d->frame) << m.what;
            if (a.d->frame != b.d->frame) {
                // The width in the name keeps the images of the two tests apart.
                gfx_env::png_write(std::string("/tmp/partial_") + std::to_string(w) + "_partial.png", *a.d);
                gfx_env::png_write(std::string("/tmp/partial_") + std::to_string(w) + "_full.png", *b.d);
                // A stale pixel would carry over into the following comparisons, so only the first
                // failing mutation is reported.
                break;
            }
        }
        lv_group_delete(a.group);
        lv_group_delete(b.group);
        gfx_env::display_delete(a.d);
        gfx_env::display_delete(b.d);
    });
}

// Small colour frame, where the objects lie close together and overlap more.
TEST(GfxPartial, FrontPartialEqualsFull) { compare_after_each(72, 16, LV_COLOR_FORMAT_RGB888); }

// The same scene in 8-bit grey, with one byte per pixel and far more empty space between the
// objects.
TEST(GfxPartial, BackPartialEqualsFull) { compare_after_each(160, 80, LV_COLOR_FORMAT_L8); }

}  // namespace
