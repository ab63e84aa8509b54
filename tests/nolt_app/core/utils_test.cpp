// The scenes' helpers: the springy position animation and the run-later timer, on the graphics library
// and an event loop in a firmware thread (virtual time).
#include <gtest/gtest.h>
#include <kelo_event_loop.h>
#include <kelo_kernel.h>

#include <algorithm>
#include <vector>

#include "gui_env.h"
#include "nolt_app_utils.h"

namespace {

TEST(AnimatePosY, StartsAtItsStartOvershootsAndSettlesOnTheTarget) {
    gui_env::run([](gui_env::Displays& d) {
        Widget* widget = widget_alloc(reinterpret_cast<Widget*>(d.front_screen()));
        // Parks the widget at 40, away from both ends of the animation, so that reading -6 below
        // proves the call itself moved it.
        lv_obj_set_y(&widget->base, 40);
        animate_pos_y(widget, -6, 0, 300);
        // lv_obj_get_y reads laid-out coordinates, so a position just set shows only after a
        // layout pass.
        lv_obj_update_layout(&widget->base);
        EXPECT_EQ(lv_obj_get_y(&widget->base), -6) << "at its start at once, also during the delay";
        std::vector<int32_t> ys;
        // Forty steps of 10 ms: the delay moves the tick on, then lv_timer_handler advances the
        // animation. ys[1] is thus the position after about 20 ms and ys.back() the one after
        // about 400 ms.
        for (int i = 0; i < 40; i++) {
            kelo_delay_ms(10);
            lv_timer_handler();
            ys.push_back(lv_obj_get_y(&widget->base));
        }
        EXPECT_LT(ys[1], 0);
        int32_t highest = *std::max_element(ys.begin(), ys.end());
        EXPECT_GT(highest, 0) << "the curve overshoots the target";
        EXPECT_EQ(ys.back(), 0);
        widget_free(widget);
    });
}

struct Counter {
    int calls = 0;
    uint32_t at = 0;
};

void count(void* context) {
    Counter* counter = static_cast<Counter*>(context);
    counter->calls++;
    counter->at = kelo_get_tick();
}

void stop_loop(void* context) { kelo_event_loop_stop(static_cast<KeloEventLoop*>(context)); }

TEST(RunLater, FiresOnceAfterItsDelayAndNeverOnceCancelled) {
    gui_env::run([](gui_env::Displays&) {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        Counter fired, cancelled;
        uint32_t start = kelo_get_tick();
        RunLater* once = run_later(loop, count, &fired, 100);
        RunLater* never = run_later(loop, count, &cancelled, 50);
        run_later_cancel(never);
        // Ends the blocking kelo_event_loop_run below. At 400 ms it comes well after the 50 and
        // 100 ms delays, so a cancelled or repeated callback would still be counted.
        RunLater* end = run_later(loop, stop_loop, loop, 400);
        kelo_event_loop_run(loop);
        EXPECT_EQ(fired.calls, 1);
        // The unsigned difference stays right even if the tick counter wraps between the two
        // readings.
        EXPECT_GE(fired.at - start, 100u);
        EXPECT_LT(fired.at - start, 110u);
        EXPECT_EQ(cancelled.calls, 0);
        // Both handles are cancelled after firing, while their loop still exists.
        run_later_cancel(once);  // after it fired
        run_later_cancel(end);
        kelo_event_loop_free(loop);
    });
}

}  // namespace
