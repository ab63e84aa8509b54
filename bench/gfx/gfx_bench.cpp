// Time per refresh of each display for a typical scene (whole screen, and one small invalidated area),
// of a back menu of labels and icons and of a full-screen half-opaque overlay, against a plain copy of
// the frame buffer measured in the same run, and the layer's heap allocations per refresh (a steady
// refresh should make none). Prints figures and ratios only.
#include <benchmark/benchmark.h>
#include <rtos.h>
#include <rtos_host.h>

#include <gfx/lv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
// Ends the process at a failed assertion, so a broken scene gives no figures. It has C linkage so
// that the graphics library's call finds it.
void lv_assert_handler(const char* message) {
    fprintf(stderr, "crash: %s\n", message);
    abort();
}
}

namespace {

// Size and colour format are given where each object is defined; build fills in the rest. The
// display draws straight into frame, so the vector must not be resized or moved once build has
// run.
struct Screen {
    int32_t w, h;
    lv_color_format_t cf;
    std::vector<uint8_t> frame;
    lv_display_t* disp;
    lv_obj_t* small;  // the object whose change invalidates a small area
};

// There is no panel to send pixels to, so the flush is reported finished at once. Without that
// report the library would go on waiting for the transfer.
void flush(lv_display_t* disp, const lv_area_t*, uint8_t*) { lv_display_flush_ready(disp); }

const char* const kItems[] = {"Wi-Fi", "Bluetooth", "Sound", "Brightness", "Time", "Firmware", "About"};

// Draws a row's text directly in its draw event, with no label object. The string comes from the
// user data that build registered with the callback, and the colour from the row's own style.
void text_draw(lv_event_t* e) {
    auto* obj = lv_event_get_target_obj(e);
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    dsc.text = static_cast<const char*>(lv_event_get_user_data(e));
    dsc.color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
    // This is a copy of the coordinates, so the inset of 2 pixels from the left and 1 from the top
    // moves the text and leaves the row where it is.
    lv_area_t a = obj->coords;
    a.x1 += 2;
    a.y1 += 1;
    lv_draw_label(lv_event_get_layer(e), &dsc, &a);
}

// A menu-like scene: a rounded, scrolled column of text rows with a highlighted row, a gradient bar and
// a half-opaque badge.
void build(Screen* s) {
    s->frame.assign(static_cast<size_t>(s->w * s->h) * lv_color_format_get_size(s->cf), 0);
    s->disp = lv_display_create(s->w, s->h);
    lv_display_set_flush_cb(s->disp, flush);
    lv_display_set_color_format(s->disp, s->cf);
    // In direct mode the one buffer holds the whole screen and each area is drawn at its final
    // place, so a small change redraws only its own part. The size is in bytes: 72 x 16 x 3 = 3456
    // for the front, 160 x 80 x 1 = 12800 for the back.
    lv_display_set_buffers(s->disp, s->frame.data(), nullptr, static_cast<uint32_t>(s->frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_obj_t* scr = lv_display_get_screen_active(s->disp);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_t* list = lv_obj_create(scr);
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(list, 1, 0);
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    // Seven rows of 8 pixels with six gaps of 1 need 62 pixels, which is more than the front's
    // height of 16 but within the back's 80. On the front most rows are therefore clipped.
    for (const char* item : kItems) {
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, LV_PCT(90), 8);
        lv_obj_set_style_radius(row, 3, 0);
        lv_obj_set_style_bg_opa(row, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(row, lv_color_hex(0x333333), 0);
        lv_obj_set_style_text_color(row, lv_color_hex(0xAAAAAA), 0);
        // User data is a plain void pointer, hence the cast; text_draw only reads the string. The
        // strings are literals, so they outlive every row.
        lv_obj_add_event_cb(row, text_draw, LV_EVENT_DRAW_MAIN, const_cast<char*>(item));
    }
    lv_obj_t* bar = lv_obj_create(scr);
    lv_obj_set_size(bar, LV_PCT(60), 4);
    lv_obj_align(bar, LV_ALIGN_BOTTOM_LEFT, 0, 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x104224), 0);
    lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x16A34A), 0);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, 0);
    s->small = lv_obj_create(scr);
    lv_obj_set_size(s->small, 6, 6);
    lv_obj_align(s->small, LV_ALIGN_TOP_RIGHT, -4, 0);
    lv_obj_set_style_bg_opa(s->small, LV_OPA_COVER, 0);
    // The opacity is set on the object, so each redraw of this square has to blend it with the
    // scene beneath instead of just filling 36 pixels.
    lv_obj_set_style_opa(s->small, LV_OPA_50, 0);
    // Layout and the first full draw happen here, before any timing, so that the benchmarks start
    // from a settled screen.
    lv_display_refresh(s->disp);
}

// A 9 x 9 icon of alpha values, drawn in the text colour.
uint8_t icon_px[81];
// The image objects keep a pointer to this descriptor, and it points to icon_px, so both live at
// namespace scope and outlast the menu.
lv_image_dsc_t icon;

// The back menu: rows of an icon and a label (the focused one scrolling), in a scrolled column.
void build_menu(Screen* s) {
    // build supplies the display and its buffer; its scene is then deleted, always child 0, until
    // none is left. That also deletes the object s->small points to, so this screen may only be
    // used with small_area false.
    build(s);
    lv_obj_t* scr = lv_display_get_screen_active(s->disp);
    while (lv_obj_get_child_count(scr) > 0) lv_obj_delete(lv_obj_get_child(scr, 0));
    // 37 is odd, so the 81 values are all different: pixel 6 is 222 and pixel 7 is 259 % 256 = 3.
    // Nearly every pixel is thus partly transparent and has to be blended.
    for (int i = 0; i < 81; i++) icon_px[i] = static_cast<uint8_t>((i * 37) % 256);
    icon.header.magic = LV_IMAGE_HEADER_MAGIC;
    icon.header.cf = LV_COLOR_FORMAT_A8;
    icon.header.w = 9;
    icon.header.h = 9;
    // One byte per pixel and no padding between lines, so the stride equals the width and the data
    // is 9 x 9 = 81 bytes. These values must change together with icon_px.
    icon.header.stride = 9;
    icon.data_size = 81;
    icon.data = icon_px;
    lv_obj_t* list = lv_obj_create(scr);
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(list, 2, 0);
    lv_obj_set_style_text_color(list, lv_color_white(), 0);
    // The count must not exceed the length of kItems, which i indexes. Seven rows of 11 pixels and
    // six gaps of 2 need 89 pixels, more than the screen's 80, so the column overflows.
    for (int i = 0; i < 7; i++) {
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, LV_PCT(100), 11);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_pad_column(row, 3, 0);
        lv_obj_set_style_radius(row, 2, 0);
        lv_obj_set_style_bg_opa(row, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(row, lv_color_hex(i == 1 ? 0x606060 : 0x202020), 0);
        lv_obj_t* img = lv_image_create(row);
        lv_image_set_src(img, &icon);
        lv_obj_t* label = lv_label_create(row);
        // The label takes the width that the icon and the gap leave over in the row.
        lv_obj_set_flex_grow(label, 1);
        lv_label_set_long_mode(label, i == 1 ? LV_LABEL_LONG_SCROLL_CIRCULAR : LV_LABEL_LONG_DOT);
        lv_obj_set_height(label, 6);
        lv_label_set_text(label, kItems[i]);
    }
    lv_display_refresh(s->disp);
}

// A full-screen overlay at half opacity over the scene (a fade).
void build_fade(Screen* s) {
    build(s);
    // The top layer is drawn above the active screen, so the scene from build stays in place and a
    // full refresh has to render both.
    lv_obj_t* overlay = lv_obj_create(lv_display_get_layer_top(s->disp));
    lv_obj_set_size(overlay, s->w, s->h);
    lv_obj_set_style_bg_opa(overlay, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(overlay, lv_color_black(), 0);
    // The background itself is opaque; the object's opacity is what lets the scene show through.
    lv_obj_set_style_opa(overlay, LV_OPA_50, 0);
    lv_display_refresh(s->disp);
}

// The empty and null members are filled in by build. The three back screens share one size and
// format, so their times can be compared directly.
Screen front{72, 16, LV_COLOR_FORMAT_RGB888, {}, nullptr, nullptr};
Screen back{160, 80, LV_COLOR_FORMAT_L8, {}, nullptr, nullptr};
Screen menu{160, 80, LV_COLOR_FORMAT_L8, {}, nullptr, nullptr};
Screen fade{160, 80, LV_COLOR_FORMAT_L8, {}, nullptr, nullptr};

// Nanoseconds of one copy of the frame, measured here so that the ratios compare like with like.
double memcpy_ns(const Screen& s) {
    std::vector<uint8_t> dst(s.frame.size());
    const int n = 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        memcpy(dst.data(), s.frame.data(), s.frame.size());
        // These two calls make the compiler treat the copy as used and memory as changed.
        // Otherwise it could remove the repeated copies, whose result nobody reads.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

void refresh_bench(benchmark::State& state, Screen* s, bool small_area) {
    double copy = memcpy_ns(*s);
    uint32_t flip = 0;
    double total = 0;
    // Read after the set-up and the copy measurement, so the difference covers only the timed
    // loop. In the small-area case that includes any allocation made by the style change.
    uint32_t allocs_before = lv_mem_get_alloc_count();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (small_area) {
            // The colour alternates, blue first and then red, so that every round brings a real
            // change and the square's area is redrawn.
            lv_obj_set_style_bg_color(s->small, lv_color_hex((flip++ & 1) ? 0xFF0000 : 0x0000FF), 0);
        } else {
            // Nothing in the scene has changed, so without this the refresh would find no area to
            // draw.
            lv_obj_invalidate(lv_display_get_screen_active(s->disp));
        }
        lv_display_refresh(s->disp);
        auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    double per = total / static_cast<double>(state.iterations());
    state.counters["memcpy_ns"] = copy;
    // A refresh of 50000 ns beside a copy of 500 ns gives 100. The time per refresh includes the
    // invalidation or style change that leads to it.
    state.counters["x_memcpy"] = per / copy;
    state.counters["allocs"] =
        static_cast<double>(lv_mem_get_alloc_count() - allocs_before) / static_cast<double>(state.iterations());
}

void BM_FrontFullRefresh(benchmark::State& st) { refresh_bench(st, &front, false); }
void BM_FrontSmallArea(benchmark::State& st) { refresh_bench(st, &front, true); }
void BM_BackFullRefresh(benchmark::State& st) { refresh_bench(st, &back, false); }
void BM_BackSmallArea(benchmark::State& st) { refresh_bench(st, &back, true); }
void BM_BackMenuFullRefresh(benchmark::State& st) { refresh_bench(st, &menu, false); }
void BM_BackFadeFullRefresh(benchmark::State& st) { refresh_bench(st, &fade, false); }
BENCHMARK(BM_FrontFullRefresh);
BENCHMARK(BM_FrontSmallArea);
BENCHMARK(BM_BackFullRefresh);
BENCHMARK(BM_BackSmallArea);
BENCHMARK(BM_BackMenuFullRefresh);
BENCHMARK(BM_BackFadeFullRefresh);

// The task is started with a null argument, so main leaves the command line here for main_task to
// hand to the benchmark library.
int g_argc;
char** g_argv;
RtosTask main_tcb;
uint32_t main_stack[4096];

// The order matters: the library is initialised before any scene is built, and all scenes exist
// before the benchmarks use them. Ending the scheduler comes last and lets main return.
void main_task(void*) {
    lv_init();
    build(&front);
    build(&back);
    build_menu(&menu);
    build_fade(&fade);
    benchmark::Initialize(&g_argc, g_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    lv_deinit();
    rtos_scheduler_end();
}

}  // namespace

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    // Virtual time concerns the kernel's clock only; the benchmarks read the host's steady clock,
    // so their figures remain wall time.
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_task_create_static(main_task, "Gui", 4096, nullptr, 16, main_stack, &main_tcb);
    rtos_scheduler_start();
    return 0;
}
