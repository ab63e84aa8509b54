// A full refresh of a menu scene built from the widget set with the displays' themes and fonts, on
// each display, against a plain copy of that display's frame measured in the same run. Prints figures
// and ratios only.
#include <benchmark/benchmark.h>
#include <chip_host.h>
#include <kelo_log.h>
#include <menu.h>
#include <nav_bar.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "widgets_env.h"

namespace {

// The benchmark functions receive only a State, so main's callback leaves the environment here. It
// has to be set before RunSpecifiedBenchmarks.
widgets_env::Env* g_env;

// Average time of one copy over 20000 rounds. The destination is as large as the display's frame,
// so the figure scales with the display.
double memcpy_ns(const widgets_env::Display& d) {
    std::vector<uint8_t> dst(d.frame.size());
    const int rounds = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        memcpy(dst.data(), d.frame.data(), d.frame.size());
        // Nothing reads dst, so without these two barriers the compiler could drop the copies and
        // the loop would time nothing.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void full_refresh(benchmark::State& state, bool front) {
    widgets_env::Display& d = front ? g_env->front : g_env->back;
    double copy = memcpy_ns(d);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // LVGL redraws only invalidated areas: without this, rounds after the first would have
        // nothing to draw.
        lv_obj_invalidate(screen);
        lv_display_refresh(d.disp);
    }
    double per = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
    state.counters["memcpy_ns"] = copy;
    // A refresh of 50000 ns against a copy of 1000 ns gives 50.
    state.counters["x_memcpy"] = per / copy;
}

void BM_FrontMenuFullRefresh(benchmark::State& state) { full_refresh(state, true); }
void BM_BackMenuFullRefresh(benchmark::State& state) { full_refresh(state, false); }
BENCHMARK(BM_FrontMenuFullRefresh);
BENCHMARK(BM_BackMenuFullRefresh);

const char* const kItems[] = {"Wi-Fi", "Bluetooth", "Sound", "Brightness", "Time", "Firmware", "About"};

void build_menu(Widget* screen, bool with_nav_bar) {
    Widget* parent = screen;
    if (with_nav_bar) {
        NavBar* bar = nav_bar_alloc(screen);
        nav_bar_push_location(bar, "Settings");
    }
    Menu* menu = menu_alloc(parent);
    // Moves the menu down 10 pixels to leave room for the navigation bar above it.
    if (with_nav_bar) widget_set_pos_y(menu_get_base(menu), 10);
    for (uint32_t i = 0; i < 7; i++) {
        // Odd items carry a value text and even ones none, so the selected item 1 is drawn with
        // "On".
        menu_add_item(menu, kItems[i], i % 2 ? "On" : nullptr, "/ext/none.image", i, nullptr, nullptr);
    }
    menu_set_selected_item_index(menu, 1);
}

void log_to_stderr(const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }

}  // namespace

int main(int argc, char** argv) {
    kelo_log_init();
    kelo_log_add_handler({log_to_stderr, nullptr});
    benchmark::Initialize(&argc, argv);
    widgets_env::run([](widgets_env::Env& env) {
        g_env = &env;
        widgets_env::install_themes(env);
        build_menu(env.front_screen(), false);
        build_menu(env.back_screen(), true);
        // Draws both new scenes once before any timing starts.
        widgets_env::refresh(env);
        benchmark::RunSpecifiedBenchmarks();
    });
    benchmark::Shutdown();
    return 0;
}
