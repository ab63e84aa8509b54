// Fixture scenes on both displays compared with reviewed golden pictures, and the direct-mode refresh.
#include <gtest/gtest.h>

#include <cstring>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

// Builds small LVGL scenes on in-memory displays and judges the pixels that a refresh leaves
// behind. In the scene tests, box() and text_create() or the library's labels fill the active
// screen, refresh() draws it at once, and expect_golden() compares the frame with a stored picture
// by name. The last test uses no golden picture: it counts flushes and reads single pixels to see
// what a redraw touched. Each test creates its own display inside gfx_env::run and deletes it at
// the end, so no widget carries over to the next scene.
constexpr int32_t kFrontW = 72, kFrontH = 16, kBackW = 160, kBackH = 80;

// A text object: draws its user data as text with its text styles inside its content area.
void text_event(const lv_obj_class_t* cls, lv_event_t* e) {
    // The base class handles the event first, so background and border are already down when the
    // text is drawn over them. Any result but OK means the object may no longer exist, and it must
    // not be touched after that.
    if (lv_obj_event_base(cls, e) != LV_RESULT_OK) return;
    auto* obj = lv_event_get_target_obj(e);
    if (lv_event_get_code(e) == LV_EVENT_DRAW_MAIN) {
        lv_draw_label_dsc_t dsc;
        lv_draw_label_dsc_init(&dsc);
        dsc.text = static_cast<const char*>(lv_obj_get_user_data(obj));
        dsc.font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
        dsc.color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
        dsc.opa = lv_obj_get_style_text_opa(obj, LV_PART_MAIN);
        dsc.align = lv_obj_get_style_text_align(obj, LV_PART_MAIN);
        dsc.line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
        dsc.letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
        int32_t bw = lv_obj_get_style_border_width(obj, LV_PART_MAIN);
        // Works on a copy of the object's coordinates, inset by padding plus border. With the
        // 1-pixel border of the alignment test and no padding, a 76-pixel object leaves 74 pixels
        // for the text. The bottom edge keeps the object's own y2.
        lv_area_t area = obj->coords;
        area.x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN) + bw;
        area.y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN) + bw;
        area.x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN) + bw;
        lv_draw_label(lv_event_get_layer(e), &dsc, &area);
    } else if (lv_event_get_code(e) == LV_EVENT_GET_SELF_SIZE) {
        // The event parameter is both input and output: it holds the size found so far, which this
        // handler may enlarge but must not shrink.
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        // A fixed width wraps the text; a content width does not.
        bool fixed = lv_obj_get_style_width(obj, LV_PART_MAIN) != LV_SIZE_CONTENT;
        lv_point_t text;
        // LV_COORD_MAX as the width limit means that only newlines break a line. With a fixed
        // width, the content width is passed so that the measured height includes the wrapped
        // lines and matches what the draw branch needs.
        lv_text_get_size(
            &text, static_cast<const char*>(lv_obj_get_user_data(obj)), lv_obj_get_style_text_font(obj, LV_PART_MAIN),
            lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN), lv_obj_get_style_text_line_space(obj, LV_PART_MAIN),
            fixed ? lv_obj_get_content_width(obj) : LV_COORD_MAX);
        if (text.x > size->x) size->x = text.x;
        if (text.y > size->y) size->y = text.y;
    }
}

// The class adds no fields of its own, so a plain lv_obj_t is enough for an instance; the text
// travels in the object's user data.
const lv_obj_class_t text_class = {
    .base_class = &lv_obj_class,
    .event_cb = text_event,
    .name = "test-text",
    .instance_size = sizeof(lv_obj_t),
};

// Stores the pointer and not a copy, so the text must outlive the object. The callers pass string
// literals, which last for the whole program.
lv_obj_t* text_create(lv_obj_t* parent, const char* text) {
    lv_obj_t* obj = lv_obj_class_create_obj(&text_class, parent);
    lv_obj_class_init_obj(obj);
    // User data is a plain void pointer, hence the cast; text_event reads the characters and never
    // writes them.
    lv_obj_set_user_data(obj, const_cast<char*>(text));
    return obj;
}

// Position is relative to the parent. Inside a flex parent the layout decides the place, which is
// why the flex scenes pass 0, 0. The trailing 0 in the style calls selects the main part in its
// default state.
lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_set_pos(obj, x, y);
    lv_obj_set_size(obj, w, h);
    lv_obj_set_style_bg_color(obj, lv_color_hex(color), 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    return obj;
}

void refresh(Display* d) { lv_display_refresh(d->disp); }

void expect_golden(const char* name, const Display& d) {
    // An empty string means a match; otherwise the text describes the difference. The non-fatal
    // EXPECT lets the caller carry on and delete its display.
    std::string diff = gfx_env::golden_check(name, d);
    EXPECT_EQ(diff, "") << name;
}

TEST(GfxRender, FrontRectanglesBordersGradients) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kFrontW, kFrontH, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // The shapes stand side by side with two free columns between them: the first covers
        // columns 1 to 14 and the next starts at 17. A shape drawn one pixel too wide therefore
        // shows up against the background.
        box(scr, 1, 1, 14, 14, 0xD02020);
        lv_obj_t* rounded = box(scr, 17, 1, 16, 14, 0x2040E0);
        lv_obj_set_style_radius(rounded, 4, 0);
        lv_obj_t* bordered = box(scr, 35, 1, 16, 14, 0x000000);
        lv_obj_set_style_border_width(bordered, 2, 0);
        lv_obj_set_style_border_color(bordered, lv_color_hex(0x20C040), 0);
        lv_obj_set_style_radius(bordered, 3, 0);
        lv_obj_t* grad = box(scr, 53, 1, 18, 14, 0x104224);
        lv_obj_set_style_bg_grad_color(grad, lv_color_hex(0x16A34A), 0);
        lv_obj_set_style_bg_grad_dir(grad, LV_GRAD_DIR_HOR, 0);
        // A fading strip: both stops black, transparent at the start, opaque at the end.
        static lv_grad_dsc_t fade;
        // The style keeps a pointer to this descriptor, so it has to exist for as long as the
        // object is drawn; static storage guarantees that.
        fade.dir = LV_GRAD_DIR_VER;
        fade.stops_count = 2;
        fade.stops[0] = lv_gradient_stop_t{lv_color_black(), LV_OPA_TRANSP, 0};
        fade.stops[1] = lv_gradient_stop_t{lv_color_black(), LV_OPA_COVER, 255};
        // Same rectangle as the green gradient and created after it, so it is drawn on top. The
        // result runs from dark to bright green across and fades to black downwards.
        lv_obj_t* strip = box(scr, 53, 1, 18, 14, 0);
        lv_obj_set_style_bg_grad(strip, &fade, 0);
        refresh(d);
        expect_golden("front_shapes", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, BackTextAlignmentAndLineSpace) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kBackW, kBackH, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);  // inherited by the texts
        const lv_text_align_t aligns[] = {LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER, LV_TEXT_ALIGN_RIGHT};
        for (int i = 0; i < 3; i++) {
            lv_obj_t* t = text_create(scr, "Focus 25:00\nbreak 5 m");
            // Steps of 19 put the three texts at y 2, 21 and 40. They end at column 77, clear of
            // the second column of texts at 82.
            lv_obj_set_pos(t, 2, 2 + i * 19);
            lv_obj_set_width(t, 76);
            lv_obj_set_style_text_align(t, aligns[i], 0);
            lv_obj_set_style_border_width(t, 1, 0);
            lv_obj_set_style_border_color(t, lv_color_hex(0x444444), 0);
        }
        // A negative line space pulls the two lines closer together, and the next text spreads
        // them, so both signs are covered in one picture.
        lv_obj_t* spaced = text_create(scr, "line -1\nline -1");
        lv_obj_set_pos(spaced, 82, 2);
        lv_obj_set_style_text_line_space(spaced, -1, 0);
        lv_obj_t* wide = text_create(scr, "line +3\nline +3");
        lv_obj_set_pos(wide, 82, 20);
        lv_obj_set_style_text_line_space(wide, 3, 0);
        lv_obj_set_style_text_letter_space(wide, 1, 0);
        // The escapes are multi-byte UTF-8 characters, so measuring and wrapping have to step by
        // character and not by byte.
        lv_obj_t* wrap = text_create(scr, "wraps at word ends \xE2\x88\x9E \xC2\xB0 \xE2\x82\xAC");
        lv_obj_set_pos(wrap, 82, 40);
        // The fixed width of 40 makes text_event measure with wrapping, and the content height
        // then follows the number of lines.
        lv_obj_set_size(wrap, 40, LV_SIZE_CONTENT);
        lv_obj_set_style_text_color(wrap, lv_color_hex(0xAAAAAA), 0);
        refresh(d);
        expect_golden("back_text", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, BackFlexRowsAndColumnsWithGrowAndGaps) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kBackW, kBackH, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // Padding leaves 156 pixels across. Three gaps of 3 and two fixed boxes of 10 take 29, so
        // 127 remain for the growing boxes to share 1 to 2; their given width of 4 does not count.
        // Heights of 10, 16, 12 and 6 are centred in the 16 pixels inside the padding.
        lv_obj_t* row = box(scr, 0, 0, kBackW, 20, 0x222222);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_all(row, 2, 0);
        lv_obj_set_style_pad_column(row, 3, 0);
        box(row, 0, 0, 10, 10, 0xFFFFFF);
        lv_obj_t* g1 = box(row, 0, 0, 4, 16, 0x888888);
        lv_obj_set_flex_grow(g1, 1);
        lv_obj_t* g2 = box(row, 0, 0, 4, 12, 0xBBBBBB);
        lv_obj_set_flex_grow(g2, 2);
        box(row, 0, 0, 10, 6, 0xFFFFFF);

        // Inside the padding the column is 56 by 54. Three boxes of 8 leave 30 pixels, which
        // space-between splits into two gaps of 15. The boxes sit at the right edge, the middle
        // one 4 pixels further in through its margin, and 50 percent gives a width of 28.
        lv_obj_t* col = box(scr, 0, 22, 60, 58, 0x222222);
        lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(col, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_all(col, 2, 0);
        box(col, 0, 0, 20, 8, 0xFFFFFF);
        lv_obj_t* m = box(col, 0, 0, 30, 8, 0xAAAAAA);
        lv_obj_set_style_margin_right(m, 4, 0);
        box(col, 0, 0, LV_PCT(50), 8, 0x777777);

        // The reverse flow puts the first child, the widest, at the bottom. Three boxes of 6 in 58
        // pixels leave 40, so space-evenly makes four gaps of 10.
        lv_obj_t* rev = box(scr, 64, 22, 40, 58, 0x222222);
        lv_obj_set_flex_flow(rev, LV_FLEX_FLOW_COLUMN_REVERSE);
        lv_obj_set_flex_align(rev, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        box(rev, 0, 0, 30, 6, 0xFFFFFF);
        box(rev, 0, 0, 20, 6, 0xAAAAAA);
        box(rev, 0, 0, 10, 6, 0x666666);
        lv_obj_t* floating = box(rev, 0, 0, 6, 6, 0xFFFFFF);
        // Takes the box out of the flow: it must not count as a fourth item in the spacing, and
        // its own alignment places it in the corner.
        lv_obj_add_flag(floating, LV_OBJ_FLAG_IGNORE_LAYOUT);
        lv_obj_align(floating, LV_ALIGN_BOTTOM_RIGHT, 0, 0);

        // The width adds up from the children: three times 8, two gaps of 2 and a padding of 1 on
        // both sides make 30. The last child's percentage height is circular, as the parent's
        // height comes from its children; the golden picture pins how that is resolved.
        lv_obj_t* content = box(scr, 108, 22, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0x444444);
        lv_obj_set_flex_flow(content, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_pad_all(content, 1, 0);
        lv_obj_set_style_pad_column(content, 2, 0);
        box(content, 0, 0, 8, 8, 0xFFFFFF);
        box(content, 0, 0, 8, 12, 0xFFFFFF);
        box(content, 0, 0, 8, LV_PCT(100), 0x999999);  // percent of a content-sized parent
        refresh(d);
        expect_golden("back_flex", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, BackScrolledListWithScrollbar) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kBackW, kBackH, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_t* list = box(scr, 10, 5, 100, 70, 0x000000);
        lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_style_pad_all(list, 2, 0);
        lv_obj_set_style_pad_row(list, 2, 0);
        // The scrollbar is a part of the list, so these three styles use its selector. Without it
        // they would change the list itself, making it 3 pixels wide and white.
        lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
        static const char* const names[] = {"Wi-Fi",    "Bluetooth", "Sound", "Brightness", "Time",
                                            "Firmware", "System",    "About", "Debug"};
        for (const char* name : names) {
            lv_obj_t* item = text_create(list, name);
            lv_obj_set_width(item, LV_PCT(90));
            lv_obj_set_style_pad_all(item, 1, 0);
            lv_obj_set_style_radius(item, 2, 0);
            lv_obj_set_style_bg_color(item, lv_color_hex(0x333333), 0);
            lv_obj_set_style_bg_opa(item, LV_OPA_COVER, 0);
            lv_obj_set_style_text_color(item, lv_color_hex(0xAAAAAA), 0);
        }
        // Index 7 is "About", the last name but one, which lies below the visible part until the
        // list scrolls.
        lv_obj_t* focused = lv_obj_get_child(list, 7);
        lv_obj_set_style_bg_color(focused, lv_color_white(), 0);
        lv_obj_set_style_text_color(focused, lv_color_black(), 0);
        // Scrolling works from the items' final coordinates, so the flex layout is settled first.
        // With the animation off the list jumps at once, and a single refresh shows the end
        // position.
        lv_obj_update_layout(list);
        lv_obj_scroll_to_view(focused, LV_ANIM_OFF);
        refresh(d);
        expect_golden("back_list", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, FrontBlendOverlaysAndHalfOpaqueSubtree) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kFrontW, kFrontH, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // Under the overlays: three vertical bars.
        box(scr, 0, 0, 24, 16, 0xFF8000);
        box(scr, 24, 0, 24, 16, 0x2080FF);
        box(scr, 48, 0, 24, 16, 0x808080);
        // Covers parts of the orange and blue bars. Multiplying by 80FF80 keeps green and roughly
        // halves red and blue, so orange FF8000 turns into about 808000.
        lv_obj_t* multiply = box(scr, 4, 2, 40, 5, 0x80FF80);
        lv_obj_set_style_blend_mode(multiply, LV_BLEND_MODE_MULTIPLY, 0);
        // Adds to the blue and grey bars, channel by channel with a ceiling: 2080FF plus 404040
        // gives 60C0FF, where blue stays at its maximum, and 808080 gives C0C0C0.
        lv_obj_t* additive = box(scr, 28, 9, 40, 5, 0x404040);
        lv_obj_set_style_blend_mode(additive, LV_BLEND_MODE_ADDITIVE, 0);
        // Half-opaque subtree: the parent and its overlapping children fade as one picture.
        lv_obj_t* group = box(scr, 50, 1, 20, 7, 0x000000);
        lv_obj_set_style_opa(group, LV_OPA_50, 0);
        // The two children share columns 5 to 8 of the group, so the picture also fixes how half
        // opacity looks where they overlap.
        box(group, 1, 1, 8, 5, 0xFFFFFF);
        box(group, 5, 2, 8, 4, 0xFF0000);
        refresh(d);
        expect_golden("front_blend", *d);
        gfx_env::display_delete(d);
    });
}

// Direct mode: refresh only when invalidated, redraw only the invalidated areas, flush the whole frame.
TEST(GfxRender, FrontLabelsClippedAndCircular) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kFrontW, kFrontH, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_text_color(scr, lv_color_hex(0xFFC040), 0);
        lv_obj_t* clip = lv_label_create(scr);
        lv_obj_set_pos(clip, 1, 1);
        lv_obj_set_width(clip, 30);
        lv_label_set_long_mode(clip, LV_LABEL_LONG_CLIP);
        lv_label_set_text(clip, "CLIPPED AT THE BOX");
        lv_obj_t* circular = lv_label_create(scr);
        lv_obj_set_pos(circular, 1, 9);
        lv_obj_set_width(circular, 70);
        lv_obj_set_style_text_color(circular, lv_color_hex(0x40C0FF), 0);
        // Set before the mode and the text, so that the scroll animation starts with this
        // duration.
        lv_obj_set_style_anim_duration(circular, 1000, 0);
        lv_label_set_long_mode(circular, LV_LABEL_LONG_SCROLL_CIRCULAR);
        lv_label_set_text(circular, "25:00 FOCUS - NEXT BREAK");
        // The label needs its real width of 70 before time runs, as the text scrolls because it is
        // wider than that.
        lv_obj_update_layout(circular);
        for (int i = 0; i < 80; i++) {  // 800 ms: the end, the gap, and the start coming round again
            // Time moves in fixed steps and the timer handler runs after each, so the scroll stops
            // at the same offset on every run.
            gfx_env::advance(10);
            lv_timer_handler();
        }
        refresh(d);
        expect_golden("front_labels", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, BackLabelsWrapDotsRecolour) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kBackW, kBackH, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);
        lv_obj_t* wrap = lv_label_create(scr);
        lv_obj_set_pos(wrap, 2, 2);
        lv_obj_set_width(wrap, 76);
        lv_obj_set_style_text_align(wrap, LV_TEXT_ALIGN_CENTER, 0);
        lv_label_set_text(wrap, "A dialog text that wraps at spaces onto several lines");
        lv_obj_t* dots = lv_label_create(scr);
        lv_obj_set_pos(dots, 82, 2);
        lv_obj_set_size(dots, 76, 12);
        lv_label_set_long_mode(dots, LV_LABEL_LONG_DOT);
        lv_label_set_text(dots, "A sub text too long for its two lines is cut with dots");
        lv_obj_t* recolour = lv_label_create(scr);
        lv_obj_set_pos(recolour, 2, 40);
        lv_label_set_recolor(recolour, true);
        lv_obj_set_style_text_color(recolour, lv_color_hex(0x808080), 0);
        // The first # with its six digits starts a white run and the next # ends it. The last #
        // has no colour code after it.
        lv_label_set_text(recolour, "Grey #FFFFFF white# grey # literal");
        refresh(d);
        expect_golden("back_labels", *d);
        gfx_env::display_delete(d);
    });
}

TEST(GfxRender, DirectModeRedrawsOnlyInvalidatedAreas) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(kFrontW, kFrontH, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_hex(0x000010), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_obj_t* a = box(scr, 2, 2, 4, 4, 0xFF0000);
        int refr_ready = 0;
        // A lambda without captures is needed as a C callback, so the counter is passed as user
        // data. It is a local of this body and outlives the display.
        lv_display_add_event_cb(
            d->disp, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); }, LV_EVENT_REFR_READY,
            &refr_ready);

        refresh(d);
        EXPECT_EQ(d->flushes, 1);
        EXPECT_EQ(refr_ready, 1);
        // The flushed area is the full frame even where little was drawn.
        EXPECT_EQ(lv_area_get_width(&d->last_flush_area), kFrontW);
        EXPECT_EQ(lv_area_get_height(&d->last_flush_area), kFrontH);

        refresh(d);  // nothing changed
        EXPECT_EQ(d->flushes, 1);

        // Mark a pixel far from the change: a redraw of the whole frame would overwrite it.
        std::memset(&d->frame[(10 * kFrontW + 60) * 3], 0x55, 3);
        // Invalidates just the 4 by 4 box at 2, 2. The marked pixel at 60, 10 lies outside, so it
        // has to keep its 555555.
        lv_obj_set_style_bg_color(a, lv_color_hex(0x00FF00), 0);
        refresh(d);
        EXPECT_EQ(d->flushes, 2);
        EXPECT_EQ(gfx_env::pixel(*d, 3, 3), 0x00FF00u);
        EXPECT_EQ(gfx_env::pixel(*d, 60, 10), 0x555555u);

        // The refresh timer draws at most every period, and only after a change.
        lv_obj_set_pos(a, 10, 2);
        // One full period makes the refresh timer due, so the handler draws without a direct
        // refresh call. The move invalidates both the old and the new place of the box.
        gfx_env::advance(LV_DEF_REFR_PERIOD);
        lv_timer_handler();
        EXPECT_EQ(d->flushes, 3);
        EXPECT_EQ(gfx_env::pixel(*d, 3, 3), 0x000010u);  // the old place shows the screen again
        // The timer is due again, but nothing is invalid, so the flush count must stay at 3.
        gfx_env::advance(LV_DEF_REFR_PERIOD);
        lv_timer_handler();
        EXPECT_EQ(d->flushes, 3);
        gfx_env::display_delete(d);
    });
}

}  // namespace
