// The prompt overlay: its wave cycle, the target bobbing with the wave, and holding Start.
#include <label.h>
#include <prompt_overlay.h>

#include <set>
#include <string>

#include "nolt_widgets_support.h"
#include "storage_fixture.h"

namespace {

using namespace nolt_widgets_test;
using widgets_env::Env;

int g_cycles;

void count_cycle(void* context) {
    EXPECT_EQ(context, &g_cycles);
    g_cycles++;
}

int32_t offset_of(Label* target) { return lv_obj_get_style_translate_y(obj(label_get_base(target)), LV_PART_MAIN); }

// Offsets the target takes while time passes, sampled every 16 ms.
std::set<int32_t> offsets_during(Label* target, uint32_t ms) {
    std::set<int32_t> seen;
    for (uint32_t t = 0; t < ms; t += 16) {
        widgets_env::step(16);
        seen.insert(offset_of(target));
    }
    return seen;
}

TEST(PromptOverlay, CallsBackOncePerCycleAndBobsTheTargetWithTheWave) {
    if (!widgets_env::run([](Env& env) {
            copy_asset(env, PROMPT_OVERLAY_WAVE_PATH);
            Label* target = label_alloc(env.front_screen());
            label_set_text(target, "Start");
            PromptOverlay* overlay = prompt_overlay_alloc(env.front_screen());
            prompt_overlay_set_animation_target(overlay, label_get_base(target));
            g_cycles = 0;
            prompt_overlay_set_callback(overlay, count_cycle, &g_cycles);
            // The first cycle starts after a second; the wave restarts in its first half and the
            // callback comes in its second.
            EXPECT_EQ(offsets_during(target, 2400), (std::set<int32_t>{0, 1, 2}));
            EXPECT_EQ(g_cycles, 0);
            widgets_env::step(200);
            EXPECT_EQ(g_cycles, 1);
            widgets_env::step(3000 * 3);
            EXPECT_EQ(g_cycles, 4);
            EXPECT_EQ(offset_of(target), 0);
            prompt_overlay_free(overlay);
            label_free(target);
        }))
        return;
}

TEST(PromptOverlay, HoldingStartPressesTheTargetAndFreezesTheWave) {
    if (!widgets_env::run([](Env& env) {
            copy_asset(env, PROMPT_OVERLAY_WAVE_PATH);
            Label* target = label_alloc(env.front_screen());
            PromptOverlay* overlay = prompt_overlay_alloc(env.front_screen());
            prompt_overlay_set_animation_target(overlay, label_get_base(target));
            g_cycles = 0;
            prompt_overlay_set_callback(overlay, count_cycle, &g_cycles);
            Widget* base = prompt_overlay_get_base(overlay);
            widgets_env::step(1700);  // the wave is moving the target
            EXPECT_TRUE(key(base, InputKeyStart, InputTypePress));
            EXPECT_EQ(offset_of(target), 2);
            // Held: neither the wave nor the cycle moves anything.
            EXPECT_EQ(offsets_during(target, 7000), (std::set<int32_t>{2}));
            EXPECT_EQ(g_cycles, 0);
            // Only Start's press and release are the overlay's.
            EXPECT_FALSE(key(base, InputKeyStart, InputTypeShort));
            EXPECT_FALSE(key(base, InputKeyOk, InputTypePress));
            EXPECT_FALSE(key(base, InputKeyBack, InputTypeShort));
            EXPECT_TRUE(key(base, InputKeyStart, InputTypeRelease));
            EXPECT_EQ(offset_of(target), 0);
            // The cycle starts over from the release.
            widgets_env::step(2400);
            EXPECT_EQ(g_cycles, 0);
            widgets_env::step(200);
            EXPECT_EQ(g_cycles, 1);
            prompt_overlay_free(overlay);
            label_free(target);
        }))
        return;
}

// Without its wave the prompt draws nothing (no load-error picture over the scene), logs why, and
// still runs its cycle and takes Start.
TEST(PromptOverlay, WithoutTheWaveKeepsItsCycleAndKeys) {
    if (!widgets_env::run([](Env& env) {
            storage_fixture::log_take();
            Label* target = label_alloc(env.front_screen());
            PromptOverlay* overlay = prompt_overlay_alloc(env.front_screen());
            EXPECT_NE(storage_fixture::log_take().find("No wave animation in " PROMPT_OVERLAY_WAVE_PATH),
                      std::string::npos);
            prompt_overlay_set_animation_target(overlay, label_get_base(target));
            g_cycles = 0;
            prompt_overlay_set_callback(overlay, count_cycle, &g_cycles);
            lv_obj_t* canvas = lv_obj_get_child(obj(prompt_overlay_get_base(overlay)), 0);
            EXPECT_TRUE(lv_obj_has_flag(canvas, LV_OBJ_FLAG_HIDDEN));
            widgets_env::step(2600);
            EXPECT_EQ(g_cycles, 1);
            EXPECT_TRUE(key(prompt_overlay_get_base(overlay), InputKeyStart, InputTypePress));
            EXPECT_EQ(offset_of(target), 2);
            EXPECT_TRUE(key(prompt_overlay_get_base(overlay), InputKeyStart, InputTypeRelease));
            EXPECT_EQ(offset_of(target), 0);
            prompt_overlay_free(overlay);
            label_free(target);
        }))
        return;
}

}  // namespace
