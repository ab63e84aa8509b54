// Images: each colour format drawn on both display formats, the file checks, the cache, stretching
// (the front mirror's 72x16 -> 144x32 onto L8) and canvases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

// The background is opaque, so a pixel that no child covers reads back as the given colour.
lv_obj_t* grey_screen(Display* d, uint32_t rgb) {
    lv_obj_t* scr = lv_display_get_screen_active(d->disp);
    lv_obj_set_style_bg_color(scr, lv_color_hex(rgb), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    return scr;
}

// What a solid colour reads back as through pixel(): itself on RGB888, its luminance in all three
// bytes on L8.
uint32_t expected_on(const Display& d, uint32_t rgb) {
    if (d.cf != LV_COLOR_FORMAT_L8) return rgb;
    uint32_t l = lv_color_luminance(lv_color_hex(rgb));
    return l << 16 | l << 8 | l;
}

// Blends fg over bg one channel at a time, with 127 added to round to nearest. For white over
// 0x404040 at a = 0x80, a channel is (255 * 128 + 64 * 127 + 127) / 255 = 160, so the result is
// 0xA0A0A0.
uint32_t mix(uint32_t fg, uint32_t bg, uint32_t a) {
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        uint32_t f = (fg >> s) & 0xFF, b = (bg >> s) & 0xFF;
        out |= ((f * a + b * (255 - a) + 127) / 255) << s;
    }
    return out;
}

struct FormatCase {
    const char* what;
    lv_color_format_t cf;
    uint32_t stride;  // of a 2x1 image
    std::vector<uint8_t> data;
    uint32_t px0, px1;  // what the two pixels show over a grey 0x404040 background (RGB888 display)
    bool recolor_red;   // image_recolor red at full opa
};

// Draws each 2 x 1 file at (4, 2) on both display formats, then reads back its two pixels and the
// one to their right. The expected values are written for RGB888, and expected_on() turns them
// into grey for L8.
TEST(GfxImage, EachFormatOnBothDisplays) {
    const uint32_t bg = 0x404040;
    // Colours are stored blue first, so 0x30, 0x20, 0x10 is 0x102030. The I1 data starts with two
    // 4-byte palette entries, red and blue; its pixel byte 0x40 has bit 7 clear and bit 6 set, so
    // the pixels take entry 0, then entry 1. A8 bytes are coverage: 0xFF shows the recolour, 0x00
    // leaves the background.
    const FormatCase cases[] = {
        {"RGB888", LV_COLOR_FORMAT_RGB888, 6, {0x30, 0x20, 0x10, 0xFF, 0xFF, 0xFF}, 0x102030, 0xFFFFFF, false},
        {"L8", LV_COLOR_FORMAT_L8, 2, {0x00, 0x80}, 0x000000, 0x808080, false},
        {"A8 in the recolour", LV_COLOR_FORMAT_A8, 2, {0xFF, 0x00}, 0xFF0000, bg, true},
        {"I1 palette",
         LV_COLOR_FORMAT_I1,
         1,
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x40},
         0xFF0000,
         0x0000FF,
         false},
        {"ARGB8888 straight",
         LV_COLOR_FORMAT_ARGB8888,
         8,
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
         0xFF0000,
         mix(0xFFFFFF, bg, 0x80),
         false},
        {"RGB888 recoloured", LV_COLOR_FORMAT_RGB888, 6, {0, 0, 0, 0xFF, 0xFF, 0xFF}, 0xFF0000, 0xFF0000, true},
    };
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        for (lv_color_format_t display_cf : {LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_L8}) {
            Display* d = gfx_env::display_create(72, 16, display_cf);
            lv_obj_t* scr = grey_screen(d, bg);
            for (const FormatCase& c : cases) {
                fs.files["/ext/img.bin"] = gfx_env::image_file(c.cf, 2, 1, c.stride, c.data);
                // The cases share one path, so without the drop the cache could hand back the
                // pixels of the case before.
                lv_image_cache_drop(nullptr);
                lv_obj_t* img = lv_image_create(scr);
                lv_obj_set_pos(img, 4, 2);
                if (c.recolor_red) {
                    lv_obj_set_style_image_recolor(img, lv_color_hex(0xFF0000), 0);
                    lv_obj_set_style_image_recolor_opa(img, LV_OPA_COVER, 0);
                }
                lv_image_set_src(img, "C:/ext/img.bin");
                // On failure this leaves the lambda at once, as the pixel checks mean nothing
                // without an image.
                ASSERT_NE(lv_image_get_src(img), nullptr) << c.what;
                lv_obj_update_layout(img);
                EXPECT_EQ(lv_obj_get_width(img), 2) << c.what;
                lv_display_refresh(d->disp);
                EXPECT_EQ(gfx_env::pixel(*d, 4, 2), expected_on(*d, c.px0)) << c.what;
                // The second ARGB8888 pixel is half transparent. The luminance of an RGB blend can
                // round differently from a blend of grey levels, so that pixel is checked on
                // RGB888 alone.
                if (display_cf == LV_COLOR_FORMAT_RGB888 || c.cf != LV_COLOR_FORMAT_ARGB8888) {
                    EXPECT_EQ(gfx_env::pixel(*d, 5, 2), expected_on(*d, c.px1)) << c.what;
                }
                // The first pixel past the 2-wide image must still be background.
                EXPECT_EQ(gfx_env::pixel(*d, 6, 2), expected_on(*d, bg)) << c.what;
                lv_obj_delete(img);
            }
            gfx_env::display_delete(d);
        }
    });
}

TEST(GfxImage, A8WithoutRecolourTakesTheTextColour) {
    gfx_env::run([] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        fs.files["/icon"] = gfx_env::image_file(LV_COLOR_FORMAT_A8, 1, 1, 1, {0xFF});
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = grey_screen(d, 0);
        // The image has no recolour of its own, so its full coverage (0xFF) must show this colour,
        // inherited from the screen.
        lv_obj_set_style_text_color(scr, lv_color_hex(0x00FF00), 0);
        lv_obj_t* img = lv_image_create(scr);
        lv_image_set_src(img, "/icon");
        lv_display_refresh(d->disp);
        EXPECT_EQ(gfx_env::pixel(*d, 0, 0), 0x00FF00u);
        gfx_env::display_delete(d);
    });
}

// The cases go through one path and one image object. A bad file follows a good one, so a failed
// load must also clear the source that the case before it left behind.
TEST(GfxImage, BadFilesLeaveTheSourceNone) {
    std::vector<uint8_t> px(6, 0x11);
    // 12 header bytes and 6 pixel bytes, 18 in all; longer and shorter miss that by one.
    std::vector<uint8_t> good = gfx_env::image_file(LV_COLOR_FORMAT_RGB888, 2, 1, 6, px);
    // A copy of the good file with one byte changed. The offsets follow image_file(): 0 is the
    // magic, 1 the format, 4 the low byte of the width, 8 the low byte of the stride. A stride of
    // 5 is less than the 6 bytes that two RGB888 pixels need.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> f = good;
        f[at] = v;
        return f;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    // 128 x 128 RGB888 is 48 KiB; 160 x 160 is over the cap.
    std::vector<uint8_t> big =
        gfx_env::image_file(LV_COLOR_FORMAT_RGB888, 160, 160, 480, std::vector<uint8_t>(160 * 480, 0));
    std::vector<uint8_t> rgba(4 * 4 * 4, 0xFF);
    std::vector<uint8_t> png = gfx_env::png_file(4, 4, rgba);
    std::vector<uint8_t> bad_crc = png;
    // The CRC starts at 29: 8 signature bytes, 4 of length, 4 of type and 13 of IHDR data come
    // before it.
    bad_crc[29] ^= 0x01;  // inside the IHDR's CRC
    // Equal samples compress well, so the file itself is small and its dimensions must get it
    // rejected: 150 x 150 at 4 bytes a pixel is 90000, above the 76800 of the rejected 160 x 160
    // image.
    std::vector<uint8_t> big_png = gfx_env::png_file(150, 150, std::vector<uint8_t>(150 * 150 * 4, 0x80));
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool loads;
    };
    const Case cases[] = {
        {"good", good, true},
        {"bad magic", with(0, 0x18), false},
        {"unknown format", with(1, 0x42), false},
        {"zero width", with(4, 0), false},
        {"stride too small", with(8, 5), false},
        {"one byte more", longer, false},
        {"one byte less", shorter, false},
        {"over the cap", big, false},
        {"too short for a header", std::vector<uint8_t>(good.begin(), good.begin() + 5), false},
        {"PNG", png, true},
        {"PNG with a bad CRC", bad_crc, false},
        {"PNG over the cap by its header", big_png, false},
    };
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* img = lv_image_create(lv_display_get_screen_active(d->disp));
        for (const Case& c : cases) {
            fs.files["/ext/user.image"] = c.file;
            lv_image_cache_drop(nullptr);
            lv_image_set_src(img, "/ext/user.image");
            EXPECT_EQ(lv_image_get_src(img) != nullptr, c.loads) << c.what;
            // Fails if a rejected file is left open.
            EXPECT_EQ(fs.opens, fs.closes) << c.what;
        }
        // A short-reading driver (OK with fewer bytes) is a failure, not a partial image.
        fs.files["/ext/user.image"] = good;
        lv_image_cache_drop(nullptr);
        // A request for the 12-byte header now gets 4 bytes and OK.
        fs.max_read = 4;
        lv_image_set_src(img, "/ext/user.image");
        EXPECT_EQ(lv_image_get_src(img), nullptr);
        lv_image_set_src(img, "/ext/missing.image");
        EXPECT_EQ(lv_image_get_src(img), nullptr);
        gfx_env::display_delete(d);
    });
}

TEST(GfxImage, PngDecodesToRgbOrArgb) {
    gfx_env::run([] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        // Opaque red, then a half-transparent white pixel: ARGB8888.
        fs.files["/a.png"] = gfx_env::png_file(2, 1, {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80});
        fs.files["/b.any"] = gfx_env::png_file(1, 1, {0, 0, 0xFF, 0xFF});  // chosen by content, not name
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = grey_screen(d, 0);
        lv_obj_t* a = lv_image_create(scr);
        lv_image_set_src(a, "/a.png");
        lv_obj_t* b = lv_image_create(scr);
        lv_obj_set_x(b, 10);
        lv_image_set_src(b, "/b.any");
        lv_display_refresh(d->disp);
        EXPECT_EQ(gfx_env::pixel(*d, 0, 0), 0xFF0000u);
        // Over black this is 128 in each channel, 0x808080.
        EXPECT_EQ(gfx_env::pixel(*d, 1, 0), mix(0xFFFFFF, 0, 0x80));
        EXPECT_EQ(gfx_env::pixel(*d, 10, 0), 0x0000FFu);
        gfx_env::display_delete(d);
    });
}

// Counts file opens to tell a cache hit from a decode. Nothing is drawn here, as lv_image_set_src
// itself loads the file.
TEST(GfxImage, CacheSharesDecodesAndEvictsOnlyUnreferenced) {
    gfx_env::run([] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        // 12 KiB each: three fit in the 32 KiB of unreferenced entries, a fourth pushes the oldest out.
        auto file = [](uint8_t v) {
            return gfx_env::image_file(LV_COLOR_FORMAT_L8, 128, 96, 128, std::vector<uint8_t>(128 * 96, v));
        };
        for (const char* p : {"/1", "/2", "/3", "/4"}) fs.files[p] = file(static_cast<uint8_t>(p[1]));
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_t* a = lv_image_create(scr);
        lv_obj_t* b = lv_image_create(scr);
        lv_image_set_src(a, "/1");
        lv_image_set_src(b, "C:/1");
        EXPECT_EQ(fs.opens, 1);  // two objects, one decode (with or without the drive letter)
        // Dropping: the objects keep their pixels; the next set_src reads the file again.
        lv_image_cache_drop("/1");
        EXPECT_NE(lv_image_get_src(a), nullptr);
        // a gets a fresh entry while b still holds the dropped pixels. b's own lv_image_set_src
        // below then finds the entry of a, so the count stays at 2.
        lv_image_set_src(a, "/1");
        EXPECT_EQ(fs.opens, 2);
        lv_image_set_src(b, "/1");
        EXPECT_EQ(fs.opens, 2);
        // a and b show /1; /2, /3 and /4 pass through another object and stay unreferenced.
        lv_obj_t* c = lv_image_create(scr);
        for (const char* p : {"/2", "/3", "/4"}) lv_image_set_src(c, p);
        // Letting go of /4 leaves three unreferenced entries of 12288 bytes, 36864 in all. That is
        // more than 32 KiB, so the oldest, /2, is evicted while /3 and /4 stay.
        lv_image_set_src(c, nullptr);
        EXPECT_EQ(fs.opens, 5);
        lv_image_set_src(c, "/1");  // still cached: referenced entries are never evicted
        lv_image_set_src(c, "/4");
        lv_image_set_src(c, "/3");
        EXPECT_EQ(fs.opens, 5);
        lv_image_set_src(c, "/2");  // the least recently used went
        EXPECT_EQ(fs.opens, 6);
        gfx_env::display_delete(d);
    });
}

TEST(GfxImage, StretchedFrontMirrorOnTheBack) {
    gfx_env::run([] {
        // The front frame as a descriptor in place (RGB888, 72 x 16, stride 216), drawn at 144 x 32 on L8.
        std::vector<uint8_t> front(72 * 16 * 3);
        // Bytes next to each other and rows next to each other get different values (byte 0 is 0,
        // byte 216 is 67 after truncation), so a shifted row, column or channel shows up.
        for (size_t i = 0; i < front.size(); i++) front[i] = static_cast<uint8_t>(i * 37 + i / 216 * 11);
        lv_image_dsc_t dsc{};
        dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
        dsc.header.cf = LV_COLOR_FORMAT_RGB888;
        dsc.header.w = 72;
        dsc.header.h = 16;
        dsc.header.stride = 216;
        dsc.data_size = 3456;
        // The descriptor holds a pointer to front, so front must live until the display is
        // deleted.
        dsc.data = front.data();
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* img = lv_image_create(grey_screen(d, 0));
        lv_obj_set_pos(img, 8, 20);
        lv_obj_set_size(img, 144, 32);
        lv_image_set_inner_align(img, LV_IMAGE_ALIGN_STRETCH);
        // Without smoothing, doubling turns a source pixel into a 2 x 2 block of the same colour,
        // so the result can be compared exactly.
        lv_image_set_antialias(img, false);
        lv_image_set_src(img, &dsc);
        lv_display_refresh(d->disp);
        int wrong = 0;
        for (int32_t y = 0; y < 32; y++) {
            for (int32_t x = 0; x < 144; x++) {
                // Target (x, y) comes from source (x / 2, y / 2): the last one, (143, 31), reads
                // (71, 15).
                const uint8_t* s = &front[static_cast<size_t>((y / 2) * 216 + (x / 2) * 3)];
                uint32_t l = lv_color_luminance(lv_color_t{s[0], s[1], s[2]});
                if (gfx_env::pixel(*d, 8 + x, 20 + y) != (l << 16 | l << 8 | l)) wrong++;
            }
        }
        EXPECT_EQ(wrong, 0);
        gfx_env::display_delete(d);
    });
}

TEST(GfxCanvas, FillAndDrawThenShowOnBothFormats) {
    gfx_env::run([] {
        for (lv_color_format_t cf : {LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_L8}) {
            Display* d = gfx_env::display_create(160, 80, cf);
            lv_obj_t* scr = grey_screen(d, 0);
            // 600 bytes for RGB888, 200 for L8. The canvas draws into this memory, so it has to
            // outlive the display_delete at the end of the pass.
            std::vector<uint8_t> buf(20 * 10 * lv_color_format_get_size(cf));
            lv_obj_t* canvas = lv_canvas_create(scr);
            lv_obj_set_pos(canvas, 30, 40);
            lv_canvas_set_buffer(canvas, buf.data(), 20, 10, cf);
            // Brings the display up to date, so the flush counted later comes from the canvas
            // changes alone.
            lv_display_refresh(d->disp);
            lv_canvas_fill_bg(canvas, lv_color_hex(0x0000FF), LV_OPA_COVER);
            lv_layer_t layer;
            lv_canvas_init_layer(canvas, &layer);
            lv_draw_rect_dsc_t rect;
            lv_draw_rect_dsc_init(&rect);
            rect.bg_color = lv_color_hex(0xFFFF00);
            // The bounds are inclusive: columns 2 to 5 and rows 3 to 6, 16 pixels.
            lv_area_t area{2, 3, 5, 6};
            lv_draw_rect(&layer, &rect, &area);
            // The rectangle is sure to be in buf once the layer is finished, so the checks on buf
            // come after this.
            lv_canvas_finish_layer(canvas, &layer);
            // The canvas's own pixels, then the same on the display once refreshed.
            size_t bpp = lv_color_format_get_size(cf);
            uint32_t yellow = expected_on(*d, 0xFFFF00), blue = expected_on(*d, 0x0000FF);
            // Canvas pixel (2, 3), the top left corner of the rectangle. On RGB888 this is its
            // blue byte, which the fill had set to 0xFF and yellow sets to 0.
            EXPECT_EQ(buf[(3 * 20 + 2) * bpp], cf == LV_COLOR_FORMAT_L8 ? (yellow & 0xFF) : 0x00);
            d->flushes = 0;
            lv_display_refresh(d->disp);
            EXPECT_EQ(d->flushes, 1);
            // The canvas sits at (30, 40), so its pixel (2, 3) is (32, 43) on the display. Column
            // 36 is canvas column 6, just right of the rectangle, and column 29 lies outside the
            // canvas.
            EXPECT_EQ(gfx_env::pixel(*d, 32, 43), yellow);
            EXPECT_EQ(gfx_env::pixel(*d, 36, 43), blue);
            EXPECT_EQ(gfx_env::pixel(*d, 30, 40), blue);
            EXPECT_EQ(gfx_env::pixel(*d, 29, 40), expected_on(*d, 0));
            if (cf == LV_COLOR_FORMAT_L8) {
                // An L8 canvas on the L8 display shows its bytes unchanged.
                for (int32_t y = 0; y < 10; y++) {
                    // Compared row by row because the strides differ: 160 in the frame, 20 in the
                    // canvas.
                    EXPECT_EQ(0, memcmp(&d->frame[static_cast<size_t>((40 + y) * 160 + 30)],
                                        &buf[static_cast<size_t>(y * 20)], 20));
                }
            }
            gfx_env::display_delete(d);
        }
    });
}

}  // namespace
