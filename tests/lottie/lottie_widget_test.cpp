// The Lottie widget on the back display: its frames reach the display, a slot override moves the part
// it names, and a file that cannot be played shows nothing.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <string>
#include <vector>

#include "lottie_animation.h"
#include "lottie_fixtures.h"
#include "lottie_service.h"
#include "widgets_env.h"

namespace {

// Plays Lottie files through the service and judges the result by the white pixels of the back
// display. Each test writes its file, starts the service, allocates an animation, then steps time
// and refreshes before it measures. The box starts inverted, so the first white pixel sets all
// four edges, and an x1 still at -1 means that no white was found.
struct Box {
    int x0 = 1000, y0 = 1000, x1 = -1, y1 = -1;
    int width() const { return x1 - x0 + 1; }
};

// The white pixels of the back display.
Box white(const widgets_env::Env& env) {
    Box box;
    for (int y = 0; y < env.back.h; y++) {
        for (int x = 0; x < env.back.w; x++) {
            if (env.back.pixel(x, y) != 0xFFFFFF) continue;
            box.x0 = std::min(box.x0, x);
            box.y0 = std::min(box.y0, y);
            box.x1 = std::max(box.x1, x);
            box.y1 = std::max(box.y1, y);
        }
    }
    return box;
}

void write(Storage* storage, const std::string& path, const std::string& text) {
    widgets_env::write_file(storage, path, std::vector<uint8_t>(text.begin(), text.end()));
}

void start_service() {
    KeloThread* thread = kelo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    kelo_thread_set_appid(thread, "lottie");
    kelo_thread_start(thread);
    kelo_record_open(RECORD_LOTTIE);
}

#if LOTTIE_WITH_RENDERER

TEST(LottieWidget, FramesReachTheDisplayAndASlotMovesThePart) {
    widgets_env::run([](widgets_env::Env& env) {
        write(env.storage, "/ext/slot.json", kSlotted);
        start_service();
        LottieAnimation* animation = lottie_animation_alloc(env.back_screen());
        ASSERT_TRUE(lottie_animation_set_source(animation, "/ext/slot.json"));
        widgets_env::step(50);
        widgets_env::refresh(env);
        Box before = white(env);
        EXPECT_EQ(before.width(), 4);
        EXPECT_EQ(before.y1 - before.y0 + 1, 8);
        // The slot's new position is x 30, y 4, and the part must land 20 columns further right on
        // the same row. The width is checked again because a frame drawn without clearing the old
        // one would give a box 24 wide instead of 4.
        ASSERT_TRUE(lottie_animation_override_slot(animation, R"({"pos":{"p":{"a":0,"k":[30,4]}}})"));
        widgets_env::step(50);
        widgets_env::refresh(env);
        Box after = white(env);
        EXPECT_EQ(after.width(), 4);
        EXPECT_EQ(after.x0 - before.x0, 20);
        EXPECT_EQ(after.y0, before.y0);
        lottie_animation_free(animation);
    });
}

#endif

TEST(LottieWidget, UnplayableFileShowsNothing) {
    widgets_env::run([](widgets_env::Env& env) {
        // In and out point are both 0, so the file is well formed and has a size but holds no
        // frame to play.
        write(env.storage, "/ext/empty.json", moving_bar(R"("fr":30,"ip":0,"op":0,"w":64,"h":8)"));
        start_service();
        LottieAnimation* animation = lottie_animation_alloc(env.back_screen());
        EXPECT_FALSE(lottie_animation_set_source(animation, "/ext/missing.json"));
        // The same animation object is refused twice, once for a missing file and once for an
        // empty one, and must still be usable for stepping and freeing.
        EXPECT_FALSE(lottie_animation_set_source(animation, "/ext/empty.json"));
        widgets_env::step(50);
        widgets_env::refresh(env);
        EXPECT_EQ(white(env).x1, -1);
        lottie_animation_free(animation);
    });
}

}  // namespace
