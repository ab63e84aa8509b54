// The bar's indicator, QR codes decoded back from their pixels, and the premultiplied blit.
#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.h>

#include <string>
#include <vector>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

// Checks widgets, the premultiplied blit and gradient stops by exact pixel values and not by
// stored pictures. Three of the tests run a table of cases: set up the widget or its source,
// refresh the display, then compare pixels with numbers worked out by hand. The QR test takes its
// expectation from the encoder library instead, encoding the same bytes a second time and
// comparing module by module. Each test has one display for all its cases, so a case must replace
// or delete what the one before it drew.
TEST(GfxBar, IndicatorWidthFollowsTheValue) {
    struct Case {
        int32_t min, max, value;
        int32_t width;  // of the indicator in a content box of 40
    };
    // The width is (value - min) x 40 / (max - min), with the value held inside the range: 25 in
    // 20..30 gives 5 x 40 / 10 = 20, and 150 in 0..100 counts as 100. The empty range 5..5 must
    // give 0 and not divide by zero.
    const Case cases[] = {
        {0, 100, 50, 20}, {0, 100, 0, 0},   {0, 100, 100, 40}, {0, 100, 150, 40},
        {0, 100, -5, 0},  {20, 30, 25, 20}, {-10, 10, 0, 20},  {5, 5, 5, 0},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        for (const Case& c : cases) {
            lv_obj_t* bar = lv_bar_create(scr);
            lv_obj_set_pos(bar, 2, 2);
            // Padding of 2 on both sides turns 44 by 6 into a content box of 40 by 2, which covers
            // rows 4 and 5 of the display.
            lv_obj_set_size(bar, 44, 6);
            lv_obj_set_style_pad_all(bar, 2, 0);
            lv_obj_set_style_bg_color(bar, lv_color_hex(0x00FF00), LV_PART_INDICATOR);
            lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
            // The range comes first because setting a value clamps it to the range in force at
            // that moment.
            lv_bar_set_range(bar, c.min, c.max);
            lv_bar_set_value(bar, c.value, LV_ANIM_OFF);
            lv_display_refresh(d->disp);
            int32_t lit = 0;
            // Counts green pixels over the whole display row, so an indicator that spills out of
            // the bar is counted too.
            for (int32_t x = 0; x < 72; x++) lit += gfx_env::pixel(*d, x, 5) == 0x00FF00u;
            EXPECT_EQ(lit, c.width) << c.min << ".." << c.max << " = " << c.value;
            EXPECT_EQ(gfx_env::pixel(*d, 4, 4), c.width > 0 ? 0x00FF00u : 0u);  // starts at the content box
            EXPECT_EQ(gfx_env::pixel(*d, 3, 4), 0u);
            // Removes the bar so that the next case is drawn on the bare screen.
            lv_obj_delete(bar);
        }
        gfx_env::display_delete(d);
    });
}

TEST(GfxQrCode, PixelsReadBackAsTheEncodersSymbol) {
    const std::vector<std::string> texts = {"https://example.invalid/pair?code=1234", std::string(256, 'x'),
                                            "WIFI:S:desk;T:WPA;P:secret;;"};
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* qr = lv_qrcode_create(lv_display_get_screen_active(d->disp));
        // The widget is 78 pixels square, and the scale and margin below repeat its fitting from
        // this number.
        lv_qrcode_set_size(qr, 78);
        lv_qrcode_set_dark_color(qr, lv_color_black());
        lv_qrcode_set_light_color(qr, lv_color_white());
        for (const std::string& text : texts) {
            ASSERT_EQ(lv_qrcode_update(qr, text.data(), static_cast<uint32_t>(text.size())), LV_RESULT_OK);
            lv_display_refresh(d->disp);
            // The encoder's own symbol for the same bytes (level M, or L when M cannot hold them).
            std::vector<uint8_t> tmp(qrcodegen_BUFFER_LEN_MAX), sym(qrcodegen_BUFFER_LEN_MAX);
            // The encoder uses its input buffer as working space and overwrites it, so it gets a
            // copy of the text.
            memcpy(tmp.data(), text.data(), text.size());
            bool ok = qrcodegen_encodeBinary(tmp.data(), text.size(), sym.data(), qrcodegen_Ecc_MEDIUM, 1, 40,
                                             qrcodegen_Mask_AUTO, false);
            ASSERT_TRUE(ok);
            int n = qrcodegen_getSize(sym.data());
            // Modules are whole pixels and the rest is split into margins. The 38-byte link gives
            // 29 modules, so the scale is 2 and the margin (78 - 58) / 2 = 10; the 256-byte text
            // gives 65 modules, a scale of 1 and a margin of 6.
            int scale = 78 / n;
            int margin = (78 - n * scale) / 2;
            int wrong = 0;
            for (int y = 0; y < n; y++) {
                for (int x = 0; x < n; x++) {
                    // The centre of each module on the display.
                    uint32_t px = gfx_env::pixel(*d, margin + x * scale + scale / 2, margin + y * scale + scale / 2);
                    // A dark module must be a black pixel; a mismatch in either direction counts
                    // as wrong.
                    wrong += (px == 0) != qrcodegen_getModule(sym.data(), x, y);
                }
            }
            EXPECT_EQ(wrong, 0) << text;
            EXPECT_EQ(gfx_env::pixel(*d, 0, 0), 0xFFFFFFu);  // light margin
        }
        // One byte over the accepted length. The 257th byte is the string's terminating zero, so
        // the range is still readable.
        EXPECT_EQ(lv_qrcode_update(qr, texts[1].data(), 257), LV_RESULT_INVALID);
        lv_qrcode_set_size(qr, 20);  // a 256-byte symbol has more modules than pixels
        EXPECT_EQ(lv_qrcode_update(qr, texts[1].data(), 256), LV_RESULT_INVALID);
        gfx_env::display_delete(d);
    });
}

TEST(GfxImage, PremultipliedBlit) {
    struct Case {
        uint8_t b, g, r, a;  // premultiplied source
        uint32_t dst;        // RGB888 background
        uint32_t out;        // src + dst x (255 - a) / 255
    };
    // With a = 80 hex, 127/255 of the background remains: blue FF becomes 7F under the red source.
    // In the last case 40 hex plus 63.75 rounds to 80 hex, so truncating would fail it. Alpha 0
    // keeps the background and alpha FF replaces it.
    const Case cases[] = {
        {0x00, 0x00, 0x00, 0x00, 0x204060, 0x204060}, {0x00, 0x00, 0x80, 0x80, 0x000000, 0x800000},
        {0x00, 0x00, 0x80, 0x80, 0x0000FF, 0x80007F}, {0x10, 0x20, 0x30, 0xFF, 0xFFFFFF, 0x302010},
        {0x40, 0x40, 0x40, 0x80, 0x808080, 0x808080},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_draw_buf_t* buf = lv_draw_buf_create(1, 1, LV_COLOR_FORMAT_ARGB8888, LV_STRIDE_AUTO);
        // Tells the blend that colour is already multiplied by alpha; otherwise alpha would be
        // applied twice.
        lv_draw_buf_set_flag(buf, LV_DRAW_BUF_FLAGS_PREMULTIPLIED);
        lv_obj_t* canvas = lv_canvas_create(scr);
        lv_canvas_set_draw_buf(canvas, buf);
        for (const Case& c : cases) {
            lv_obj_set_style_bg_color(scr, lv_color_hex(c.dst), 0);
            buf->data[0] = c.b;
            buf->data[1] = c.g;
            buf->data[2] = c.r;
            buf->data[3] = c.a;
            // Writing straight into the buffer does not tell the canvas, so it has to be marked
            // for redrawing.
            lv_obj_invalidate(canvas);
            lv_display_refresh(d->disp);
            EXPECT_EQ(gfx_env::pixel(*d, 0, 0), c.out) << std::hex << c.dst << " a " << int(c.a);
        }
        // The canvas still points to the buffer, so it goes first.
        lv_obj_delete(canvas);
        lv_draw_buf_destroy(buf);
        gfx_env::display_delete(d);
    });
}

TEST(GfxStyleGradient, StopsSetWhereTheColoursChange) {
    struct Case {
        int32_t main_stop, grad_stop;
        uint32_t at_row[4];  // rows 0, 9, 10 and 19 of a 20-row vertical gradient, red to blue
    };
    // Row r lies at r x 255 / 19 on the stop scale: row 9 at 120 and row 10 at 134. From 0 to 255
    // that gives blue 78 and 86 hex; with both stops at 128 the edge falls between these rows.
    // With stops 200 and 100 the change happens at 200, so row 10 is still red.
    const Case cases[] = {
        {0, 255, {0xFF0000, 0x870078, 0x790086, 0x0000FF}},
        {128, 128, {0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF}},  // a sharp edge half way
        {200, 100, {0xFF0000, 0xFF0000, 0xFF0000, 0x0000FF}},  // a grad stop before the main one: at it
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(72, 16 + 4, LV_COLOR_FORMAT_RGB888);
        for (const Case& c : cases) {
            lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(d->disp));
            lv_obj_set_size(o, 4, 20);
            lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
            lv_obj_set_style_bg_color(o, lv_color_hex(0xFF0000), 0);
            lv_obj_set_style_bg_grad_color(o, lv_color_hex(0x0000FF), 0);
            lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_VER, 0);
            lv_obj_set_style_bg_main_stop(o, c.main_stop, 0);
            lv_obj_set_style_bg_grad_stop(o, c.grad_stop, 0);
            lv_display_refresh(d->disp);
            const int32_t rows[] = {0, 9, 10, 19};
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(gfx_env::pixel(*d, 1, rows[i]), c.at_row[i])
                    << c.main_stop << "/" << c.grad_stop << " row " << rows[i];
            }
            // Deletes the object so that the next case starts with an empty screen.
            lv_obj_delete(o);
        }
        gfx_env::display_delete(d);
    });
}

}  // namespace
