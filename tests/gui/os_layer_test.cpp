// The graphics library's OS layer over the core runtime: the thread sync never loses a signal, and
// rendering runs in the renderer's own thread "swdraw" at High priority while the caller waits.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>

#include <algorithm>
#include <string>

#include "gui_env.h"

namespace {

TEST(OsLayer, SignalBeforeTheWaitIsNotLost) {
    gui_env::run([](gui_env::Displays&) {
        lv_thread_sync_t sync;
        ASSERT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
        // Nobody waits yet: the signal is kept, and the wait takes it without blocking (a lost signal
        // leaves this thread blocked for ever, which the virtual clock reports as a deadlock).
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        const uint32_t before = kelo_get_tick();
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        EXPECT_EQ(kelo_get_tick(), before);
        EXPECT_FALSE(sync.pending);
        EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
    });
}

TEST(OsLayer, WaiterIsWokenBySignalFromAnotherThread) {
    gui_env::run([](gui_env::Displays&) {
        static lv_thread_sync_t sync;
        static uint32_t woken_at;
        lv_thread_sync_init(&sync);
        lv_thread_t thread;
        lv_thread_init(
            &thread, "Signaller", LV_THREAD_PRIO_LOW,
            [](void*) {
                kelo_delay_ms(50);
                lv_thread_sync_signal(&sync);
            },
            1024, nullptr);
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        woken_at = kelo_get_tick();
        EXPECT_GE(woken_at, 50u);
        EXPECT_EQ(sync.waiter, nullptr);
    });
}

std::string g_drawn_by;
KeloThreadPriority g_drawn_at;
int g_glyphs;

bool glyph_dsc(const lv_font_t*, lv_font_glyph_dsc_t* dsc, uint32_t, uint32_t) {
    *dsc = {};
    dsc->adv_w = 3;
    dsc->box_w = 2;
    dsc->box_h = 2;
    return true;
}

const uint8_t* glyph_bitmap(const lv_font_t*, const lv_font_glyph_dsc_t*) {
    static const uint8_t full[4] = {255, 255, 255, 255};
    g_drawn_by = kelo_thread_get_name(kelo_thread_get_current_id());
    g_drawn_at = kelo_thread_get_current_priority();
    g_glyphs++;
    return full;
}

TEST(OsLayer, RenderingRunsInTheRendererThreadWhileTheCallerWaits) {
    gui_env::run([](gui_env::Displays& d) {
        static const lv_font_t font = {glyph_dsc, glyph_bitmap, 4, 0, nullptr, nullptr, nullptr};
        lv_lock();
        lv_obj_t* label = lv_label_create(d.back_screen());
        lv_obj_set_style_text_font(label, &font, LV_PART_MAIN);
        lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
        lv_label_set_text(label, "ab");
        g_glyphs = 0;
        lv_display_refresh(d.back.disp);
        // Done by the time the refresh returns, in the renderer's thread.
        EXPECT_EQ(g_glyphs, 2);
        EXPECT_EQ(g_drawn_by, "swdraw");
        EXPECT_EQ(g_drawn_at, KeloThreadPriorityHigh);
        EXPECT_EQ(d.back.flushes, 1);
        EXPECT_NE(std::count(d.back.frame.begin(), d.back.frame.end(), 0xFF), 0);
        lv_unlock();
    });
}

TEST(OsLayerDeathTest, ThreadsAreNeverDeleted) {
    EXPECT_DEATH(gui_env::run([](gui_env::Displays&) {
                     lv_thread_t thread{};
                     lv_thread_delete(&thread);
                 }),
                 "KeloOsal: Cannot delete threads");
    EXPECT_DEATH(lv_mutex_lock(nullptr), "kelo_check failed");
    EXPECT_DEATH(lv_thread_sync_wait(nullptr), "kelo_check failed");
}

}  // namespace
