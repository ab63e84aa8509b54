// The Timer scene's widgets on the front display: the time text and its fonts, the countdown colours,
// showing and hiding the label, the indicator's presets, transition and Lottie progress, and the pause
// overlay; with reviewed goldens of the three on the device's assets. Regenerate the goldens with
//   WIDGETS_UPDATE_GOLDENS=1 build/default/tests/nolt_widgets/nolt_widgets_test --gtest_filter='Screens/TimerGoldens.*'
// and look at every picture that changed before committing it.
#include <asset_codec.h>
#include <font_registry.h>
#include <gtest/gtest.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <lottie_service.h>
#include <pause_overlay.h>
#include <timer_indicator.h>
#include <timer_label.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

constexpr Color kWorkBase{119, 96, 255, 255};  // bytes b, g, r, a
constexpr Color kWorkBlink{57, 41, 139, 255};
const TimerLabelPreset kWorkLabel{{kWorkBase, kWorkBlink}};

void start_lottie_service() {
    KeloThread* thread = kelo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    kelo_thread_set_appid(thread, "lottie");
    kelo_thread_start(thread);
    kelo_record_open(RECORD_LOTTIE);
}

// Fonts, themes and the Lottie service, as the device has them when the Timer scene runs.
void prepare(Env& env) {
    widgets_env::install_themes(env);
    start_lottie_service();
}

// A file of the device's asset bundle onto the card, at its own path.
void install_asset(Env& env, const std::string& path) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    widgets_env::write_file(env.storage, path, bytes);
}

// An animation of solid frames, one colour (0xRRGGBB) a frame, at 10 frames a second.
void write_solid_anim(Env& env, const std::string& path, int width, int height, std::vector<uint32_t> colours) {
    assets::Anim anim;
    anim.width = uint8_t(width);
    anim.height = uint8_t(height);
    anim.fps = 10;
    for (uint32_t rgb : colours) {
        assets::AnimFrame frame;
        for (int i = 0; i < width * height; i++) {
            frame.pixels.insert(frame.pixels.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)});
        }
        anim.frames.push_back(frame);
    }
    widgets_env::write_file(env.storage, path, assets::encode_anim(anim));
}

void write_solid_image(Env& env, const std::string& path, int width, int height, assets::Rgba colour) {
    widgets_env::write_file(
        env.storage, path,
        assets::encode_image(assets::make_picture(width, height, colour), assets::ImageFormat::Argb8888));
}

int32_t width_of(lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    return lv_obj_get_width(obj);
}

uint32_t shown(Env& env, int x, int y) {
    widgets_env::refresh(env);
    return env.front.pixel(x, y);
}

// ---- timer label ----

// The label's parts: gradient, layout (top row: main and seconds label; then "LEFT").
struct LabelParts {
    lv_obj_t* gradient;
    lv_obj_t* layout;
    lv_obj_t* main;
    lv_obj_t* seconds;
    lv_obj_t* bottom;

    explicit LabelParts(TimerLabel* label) {
        lv_obj_t* base = &timer_label_get_base(label)->base;
        gradient = lv_obj_get_child(base, 0);
        layout = lv_obj_get_child(base, 1);
        lv_obj_t* top = lv_obj_get_child(layout, 0);
        main = lv_obj_get_child(top, 0);
        seconds = lv_obj_get_child(top, 1);
        bottom = lv_obj_get_child(layout, 1);
    }
    static lv_obj_t* inner(lv_obj_t* label_widget) { return lv_obj_get_child(label_widget, 0); }
    static std::string text(lv_obj_t* label_widget) { return lv_label_get_text(inner(label_widget)); }
    static uint32_t colour(lv_obj_t* label_widget) {
        lv_color_t c = lv_obj_get_style_text_color(inner(label_widget), LV_PART_MAIN);
        return (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
    }
    // The three texts must always share one colour.
    uint32_t colour() const {
        uint32_t c = colour(main);
        EXPECT_EQ(colour(seconds), c);
        EXPECT_EQ(colour(bottom), c);
        return c;
    }
    int32_t opacity() const { return lv_obj_get_style_opa(layout, LV_PART_MAIN); }
    int32_t gradient_x() const { return lv_obj_get_style_x(gradient, LV_PART_MAIN); }
};

const lv_font_t* registry_font(const char* path) {
    FontRegistry* registry = static_cast<FontRegistry*>(kelo_record_open(RECORD_FONT_REGISTRY));
    const lv_font_t* font = font_registry_load_font(registry, path);
    font_registry_unload_font(registry, font);
    kelo_record_close(RECORD_FONT_REGISTRY);
    return font;
}

TEST(TimerLabel, TimeTextAndFonts) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            TimerLabel* label = timer_label_alloc(env.front_screen());
            LabelParts parts(label);
            EXPECT_EQ(LabelParts::text(parts.bottom), "LEFT");
            EXPECT_EQ(width_of(&timer_label_get_base(label)->base), 40);
            const lv_font_t* regular = registry_font(TIMER_LABEL_FONT_REGULAR);
            const lv_font_t* condensed = registry_font(TIMER_LABEL_FONT_CONDENSED);
            ASSERT_NE(regular, condensed);  // both fonts are on the card, not the built-in fallback
            struct Case {
                uint32_t seconds;
                const char* main;
                const char* superscript;  // nullptr: hidden
                bool condensed;
            };
            // clang-format off
           const Case cases[] = {
               {0,      "00:00", nullptr, false},
               {59,     "00:59", nullptr, false},
               {3599,   "59:59", nullptr, false},
               {3600,   "1:00",  "00",    false},
               {3661,   "1:01",  "01",    false},
               {35999,  "9:59",  "59",    false},
               {36000,  "10:00", "00",    true},
               {90061,  "25:01", "01",    true},
               {1500,   "25:00", nullptr, false}, // back below an hour: the superscript goes again
           };
            // clang-format on
            for (const Case& c : cases) {
                SCOPED_TRACE(c.seconds);
                timer_label_set_time(label, c.seconds);
                EXPECT_EQ(LabelParts::text(parts.main), c.main);
                EXPECT_EQ(lv_obj_has_flag(parts.seconds, LV_OBJ_FLAG_HIDDEN), c.superscript == nullptr);
                if (c.superscript) {
                    EXPECT_EQ(LabelParts::text(parts.seconds), c.superscript);
                }
                EXPECT_EQ(lv_obj_get_style_text_font(LabelParts::inner(parts.main), LV_PART_MAIN),
                          c.condensed ? condensed : regular);
            }
            EXPECT_EQ(lv_obj_get_style_text_font(LabelParts::inner(parts.seconds), LV_PART_MAIN),
                      registry_font(TIMER_LABEL_FONT_SMALL_NUM));
            timer_label_free(label);
        }))
        return;
}

TEST(TimerLabel, CountdownColours) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            TimerLabel* label = timer_label_alloc(env.front_screen());
            timer_label_set_preset(label, &kWorkLabel);
            LabelParts parts(label);
            const uint32_t white = 0xFFFFFF, base = 0xFF6077, blink = 0x8B2939;

            timer_label_set_time(label, 5);
            widgets_env::step(1100);
            EXPECT_EQ(parts.colour(), white);

            // 4 s: a fade from white to the base colour over a second.
            timer_label_set_time(label, 4);
            EXPECT_EQ(parts.colour(), white);
            widgets_env::step(500);
            uint32_t halfway = parts.colour();
            EXPECT_NE(halfway, white);
            EXPECT_NE(halfway, base);
            widgets_env::step(550);
            EXPECT_EQ(parts.colour(), base);

            // 3, 2, 1 and 0 s: one blink each, to the blink colour in 333 ms and back in 667 ms.
            for (uint32_t seconds : {3u, 2u, 1u, 0u}) {
                SCOPED_TRACE(seconds);
                timer_label_set_time(label, seconds);
                EXPECT_EQ(parts.colour(), base);
                bool reached_blink = false;
                for (int t = 0; t < 1040; t += 8) {
                    widgets_env::step(8);
                    reached_blink = reached_blink || parts.colour() == blink;
                }
                EXPECT_TRUE(reached_blink);
                EXPECT_EQ(parts.colour(), base);
            }

            // Time added during the fade: white at once, and the fade does not come back.
            timer_label_set_time(label, 4);
            widgets_env::step(300);
            timer_label_set_time(label, 300);
            EXPECT_EQ(parts.colour(), white);
            widgets_env::step(1100);
            EXPECT_EQ(parts.colour(), white);
            timer_label_free(label);
        }))
        return;
}

TEST(TimerLabel, ShowAndHide) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            TimerLabel* label = timer_label_alloc(env.front_screen());
            LabelParts parts(label);
            EXPECT_TRUE(lv_obj_has_flag(parts.gradient, LV_OBJ_FLAG_HIDDEN));
            timer_label_enable_background(label, true);
            EXPECT_FALSE(lv_obj_has_flag(parts.gradient, LV_OBJ_FLAG_HIDDEN));

            // Shown at start: showing again starts nothing.
            timer_label_show(label, true);
            EXPECT_EQ(lv_anim_count_running(), 0u);

            timer_label_hide(label, false);
            EXPECT_EQ(parts.opacity(), LV_OPA_TRANSP);
            EXPECT_EQ(parts.gradient_x(), 40);

            // The fade starts after 250 ms and ends 333 ms later; a second show does not restart it.
            timer_label_show(label, true);
            widgets_env::step(200);
            EXPECT_EQ(parts.opacity(), LV_OPA_TRANSP);
            EXPECT_LT(parts.gradient_x(), 40);
            timer_label_show(label, true);
            widgets_env::step(200);
            EXPECT_GT(parts.opacity(), LV_OPA_TRANSP);
            EXPECT_LT(parts.opacity(), LV_OPA_COVER);
            widgets_env::step(240);  // the animations' timer runs every 33 ms: a pass after the end
            EXPECT_EQ(parts.opacity(), LV_OPA_COVER);
            widgets_env::step(100);
            EXPECT_EQ(parts.gradient_x(), 0);

            timer_label_hide(label, true);
            widgets_env::step(380);
            EXPECT_EQ(parts.opacity(), LV_OPA_TRANSP);
            EXPECT_EQ(parts.gradient_x(), 40);

            timer_label_show(label, false);
            EXPECT_EQ(parts.opacity(), LV_OPA_COVER);
            EXPECT_EQ(parts.gradient_x(), 0);
            timer_label_free(label);
        }))
        return;
}

// ---- timer indicator ----

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

TEST(TimerIndicator, PresetsAndTheirTransition) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            write_solid_anim(env, "/ext/bg.anim", 20, 16, {kGreen});
            write_solid_anim(env, "/ext/transition.anim", 72, 16, {kRed});
            write_solid_image(env, "/ext/fg.image", 4, 4, {0, 0, 255, 255});
            const TimerIndicatorPreset layered{{"/ext/bg.anim"}, {}, {"/ext/fg.image"}};
            const TimerIndicatorPreset nothing{};
            const TimerIndicatorTransition shrink{"/ext/transition.anim", 600, 70, 30};
            TimerIndicator* indicator = timer_indicator_alloc(env.front_screen());
            lv_obj_t* base = &timer_indicator_get_base(indicator)->base;

            // Background below, foreground on top; the indicator as wide as its content.
            // (A player shows its first frame one frame period, 100 ms, after it loads.)
            timer_indicator_set_preset(indicator, &layered, nullptr);
            widgets_env::step(120);
            EXPECT_EQ(shown(env, 1, 1), kBlue);
            EXPECT_EQ(shown(env, 10, 10), kGreen);
            EXPECT_EQ(shown(env, 30, 10), 0u);
            EXPECT_EQ(width_of(base), 20);

            // Progress without a progress Lottie changes nothing.
            uint32_t children = lv_obj_get_child_count(base);
            timer_indicator_set_progress(indicator, 0.5f);
            EXPECT_EQ(lv_obj_get_child_count(base), children);

            // The transition's animation shows while the width shrinks from 70 to 30 ...
            timer_indicator_set_preset(indicator, &nothing, nullptr);
            EXPECT_EQ(lv_obj_get_child_count(base), 0u);
            timer_indicator_set_preset(indicator, &layered, &shrink);
            widgets_env::step(120);
            EXPECT_EQ(shown(env, 1, 1), kRed);
            int32_t width = width_of(base);
            EXPECT_LE(width, 70);
            EXPECT_GT(width, 50);
            EXPECT_EQ(shown(env, width - 1, 8), kRed);
            EXPECT_EQ(shown(env, width, 8), 0u);
            widgets_env::step(250);
            EXPECT_LT(width_of(base), width);
            EXPECT_GT(width_of(base), 30);
            // ... and ends in the remembered preset at content width.
            widgets_env::step(430);
            EXPECT_EQ(shown(env, 1, 1), kBlue);
            EXPECT_EQ(shown(env, 10, 10), kGreen);
            EXPECT_EQ(width_of(base), 20);

            // A preset given during a transition cancels it: shown at once, and nothing follows.
            timer_indicator_set_preset(indicator, &nothing, &shrink);
            widgets_env::step(200);
            timer_indicator_set_preset(indicator, &layered, nullptr);
            widgets_env::step(120);
            EXPECT_EQ(width_of(base), 20);
            EXPECT_EQ(shown(env, 10, 10), kGreen);
            widgets_env::step(500);
            EXPECT_EQ(width_of(base), 20);
            EXPECT_EQ(lv_obj_get_child_count(base), children);

            // Freed during a transition: nothing runs on afterwards.
            timer_indicator_set_preset(indicator, &nothing, &shrink);
            widgets_env::step(100);
            timer_indicator_free(indicator);
            widgets_env::step(600);
            EXPECT_EQ(lv_anim_count_running(), 0u);
        }))
        return;
}

TEST(TimerIndicator, AnimationsPauseWhileDisabled) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            write_solid_anim(env, "/ext/bg.anim", 8, 8, {kRed, kGreen, kBlue, 0xFFFFFF});
            const TimerIndicatorPreset preset{{"/ext/bg.anim"}, {}, {}};
            TimerIndicator* indicator = timer_indicator_alloc(env.front_screen());
            timer_indicator_set_preset(indicator, &preset, nullptr);
            widgets_env::step(150);
            uint32_t before = shown(env, 2, 2);
            widgets_env::step(150);
            EXPECT_NE(shown(env, 2, 2), before);  // it runs

            timer_indicator_enable_animations(indicator, false);
            before = shown(env, 2, 2);
            widgets_env::step(250);
            EXPECT_EQ(shown(env, 2, 2), before);
            // A preset shown while disabled starts paused too.
            timer_indicator_set_preset(indicator, &preset, nullptr);
            widgets_env::step(250);
            before = shown(env, 2, 2);
            widgets_env::step(250);
            EXPECT_EQ(shown(env, 2, 2), before);

            timer_indicator_enable_animations(indicator, true);
            widgets_env::step(150);
            before = shown(env, 2, 2);
            widgets_env::step(100);
            EXPECT_NE(shown(env, 2, 2), before);
            timer_indicator_free(indicator);
        }))
        return;
}

#if LOTTIE_WITH_RENDERER

// Columns and rows of the indicator's strong red or green (the progress head; the track is dim).
struct Head {
    int x0 = 1000, y0 = 1000;
};

Head head(Env& env, bool red) {
    widgets_env::refresh(env);
    Head h;
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 41; x++) {
            uint32_t p = env.front.pixel(x, y);
            uint32_t level = red ? (p >> 16) & 0xFF : (p >> 8) & 0xFF;
            if (level < 150) continue;
            h.x0 = std::min(h.x0, x);
            h.y0 = std::min(h.y0, y);
        }
    }
    return h;
}

TEST(TimerIndicator, ProgressMovesTheLottieSlot) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            install_asset(env, "/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json");
            install_asset(env, "/ext/apps_assets/nolt/lottie/progress_rest_41x16.json");
            const TimerIndicatorPreset horizontal{{},
                                                  {"/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json",
                                                   TimerIndicatorProgressDirectionHorizontal, 0, 38},
                                                  {}};
            const TimerIndicatorPreset vertical{{},
                                                {"/ext/apps_assets/nolt/lottie/progress_rest_41x16.json",
                                                 TimerIndicatorProgressDirectionVertical, 2, 10},
                                                {}};
            TimerIndicator* indicator = timer_indicator_alloc(env.front_screen());

            timer_indicator_set_preset(indicator, &horizontal, nullptr);
            struct Case {
                float fraction;
                int x0;
            };
            // Outside 0..1 (and NaN) the head stays at the ends.
            for (Case c :
                 {Case{0.0f, 0}, Case{0.5f, 19}, Case{1.0f, 38}, Case{2.0f, 38}, Case{-1.0f, 0}, Case{NAN, 0}}) {
                SCOPED_TRACE(c.fraction);
                timer_indicator_set_progress(indicator, c.fraction);
                widgets_env::step(60);
                Head h = head(env, true);
                EXPECT_EQ(h.x0, c.x0);
                EXPECT_EQ(h.y0, 0);
            }

            timer_indicator_set_preset(indicator, &vertical, nullptr);
            for (Case c : {Case{0.0f, 2}, Case{0.5f, 6}, Case{1.0f, 10}}) {
                SCOPED_TRACE(c.fraction);
                timer_indicator_set_progress(indicator, c.fraction);
                widgets_env::step(60);
                Head h = head(env, false);
                EXPECT_EQ(h.x0, 0);
                EXPECT_EQ(h.y0, c.x0);
            }
            timer_indicator_free(indicator);
        }))
        return;
}

#endif

// ---- pause overlay ----

TEST(PauseOverlay, ShowFreezesTheDisplayAndHideFadesOut) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            install_asset(env, PAUSE_OVERLAY_MASK_PATH);
            install_asset(env, PAUSE_OVERLAY_IMAGE_PATH);
            // What the timer shows: a grey field on the left.
            lv_obj_t* field = lv_obj_create(&env.front_screen()->base);
            lv_obj_set_size(field, 30, 16);
            lv_obj_set_style_bg_color(field, lv_color_hex(0xC0C0C0), LV_PART_MAIN);
            lv_obj_set_style_bg_opa(field, LV_OPA_COVER, LV_PART_MAIN);
            PauseOverlay* overlay = pause_overlay_alloc(env.front_screen());
            Widget* base = pause_overlay_get_base(overlay);
            EXPECT_FALSE(widget_is_visible(base));
            EXPECT_EQ(shown(env, 10, 8), 0xC0C0C0u);

            pause_overlay_show(overlay, true);
            EXPECT_TRUE(widget_is_visible(base));
            lv_obj_t* layout = lv_obj_get_child(&base->base, 2);
            EXPECT_TRUE(lv_obj_has_flag(layout, LV_OBJ_FLAG_HIDDEN));  // until its slide starts
            widgets_env::step(130);
            EXPECT_FALSE(lv_obj_has_flag(layout, LV_OBJ_FLAG_HIDDEN));
            widgets_env::step(400);
            EXPECT_EQ(lv_obj_get_style_y(layout, LV_PART_MAIN), -1);
            // The frozen field is blurred and dimmed: darker, and no longer a hard edge (blue: the
            // mask adds little of it).
            uint32_t inside = shown(env, 10, 8) & 0xFF;
            EXPECT_GT(inside, 0u);
            EXPECT_LT(inside, 0xC0u);
            EXPECT_GT(shown(env, 30, 8) & 0xFF, 0u);
            // "PAUSED" in white right of the centre.
            bool white = false;
            for (int x = 36; x < 72 && !white; x++) {
                for (int y = 4; y < 12 && !white; y++) white = shown(env, x, y) == 0xFFFFFF;
            }
            EXPECT_TRUE(white);
            // The pause image blinks: transparent 416 + 666 ms after the show, then back.
            lv_obj_t* image = lv_obj_get_child(layout, 0);
            bool vanished = false;
            for (int t = 530; t < 1160; t += 8) {
                widgets_env::step(8);
                vanished = vanished || lv_obj_get_style_opa(image, LV_PART_MAIN) == LV_OPA_TRANSP;
            }
            EXPECT_TRUE(vanished);
            widgets_env::step(300);
            EXPECT_GT(lv_obj_get_style_opa(image, LV_PART_MAIN), LV_OPA_TRANSP);

            pause_overlay_show(overlay, false);
            widgets_env::step(100);
            EXPECT_TRUE(widget_is_visible(base));
            EXPECT_LT(lv_obj_get_style_opa(&base->base, LV_PART_MAIN), LV_OPA_COVER);
            widgets_env::step(150);
            EXPECT_FALSE(widget_is_visible(base));
            EXPECT_EQ(lv_anim_count_running(), 0u);  // the blink stopped with it
            EXPECT_EQ(shown(env, 10, 8), 0xC0C0C0u);

            // Shown again: full opacity and the picture of now.
            lv_obj_set_style_bg_color(field, lv_color_hex(0x606060), LV_PART_MAIN);
            widgets_env::refresh(env);
            pause_overlay_show(overlay, true);
            widgets_env::step(530);
            EXPECT_EQ(lv_obj_get_style_opa(&base->base, LV_PART_MAIN), LV_OPA_COVER);
            EXPECT_LT(shown(env, 10, 8) & 0xFF, inside);
            pause_overlay_free(overlay);
        }))
        return;
}

// ---- goldens ----

const TimerIndicatorPreset kWorkIndicator{
    {"/ext/apps_assets/nolt/animations/particles_nolt_41x16.anim"},
    {"/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json", TimerIndicatorProgressDirectionHorizontal, 0, 38},
    {"/ext/apps_assets/nolt/images/indicator_nolt_41x16.image"}};
const TimerIndicatorPreset kWorkBigIndicator{{"/ext/apps_assets/nolt/animations/indicator_nolt_72x16.anim"}, {}, {}};

void install_indicator_assets(Env& env) {
    for (const char* path : {kWorkIndicator.background_config.anim_path, kWorkIndicator.progress_config.lottie_path,
                             kWorkIndicator.foreground_config.image_path, kWorkBigIndicator.background_config.anim_path,
                             PAUSE_OVERLAY_MASK_PATH, PAUSE_OVERLAY_IMAGE_PATH}) {
        install_asset(env, path);
    }
}

struct Screen {
    const char* name;
    bool needs_renderer;  // shows the progress Lottie
    void (*build)(Env&);
    uint32_t settle_ms;  // then the picture stays still long enough to be compared
};

// The label alone, from an hour on: "1:00" with the seconds raised.
void label_screen(Env& env) {
    TimerLabel* label = timer_label_alloc(env.front_screen());
    widget_set_align(timer_label_get_base(label), AlignTopRight);
    timer_label_set_time(label, 3605);
}

// Infinite mode's big indicator (the scene hides the label there).
void big_indicator_screen(Env& env) {
    TimerIndicator* indicator = timer_indicator_alloc(env.front_screen());
    timer_indicator_set_preset(indicator, &kWorkBigIndicator, nullptr);
}

// A custom theme's label: its gradient darkens the picture below the text.
void label_background_screen(Env& env) {
    big_indicator_screen(env);
    TimerLabel* label = timer_label_alloc(env.front_screen());
    widget_set_align(timer_label_get_base(label), AlignTopRight);
    timer_label_enable_background(label, true);
    timer_label_set_time(label, 1199);
}

// A work period a third through, with its label.
void running_screen(Env& env) {
    TimerIndicator* indicator = timer_indicator_alloc(env.front_screen());
    timer_indicator_set_preset(indicator, &kWorkIndicator, nullptr);
    timer_indicator_set_progress(indicator, 1.0f / 3.0f);
    TimerLabel* label = timer_label_alloc(env.front_screen());
    widget_set_align(timer_label_get_base(label), AlignTopRight);
    timer_label_set_preset(label, &kWorkLabel);
    timer_label_set_time(label, 1199);
}

// A run paused: the big indicator and the label frozen, blurred and dimmed under "PAUSED".
void paused_screen(Env& env) {
    big_indicator_screen(env);
    TimerLabel* label = timer_label_alloc(env.front_screen());
    widget_set_align(timer_label_get_base(label), AlignTopRight);
    timer_label_set_time(label, 1199);
    widgets_env::step(100);
    widgets_env::refresh(env);
    PauseOverlay* overlay = pause_overlay_alloc(env.front_screen());
    pause_overlay_show(overlay, true);
}

const Screen kScreens[] = {
    {"label", false, label_screen, 100},
    {"big_indicator", false, big_indicator_screen, 100},
    {"label_background", false, label_background_screen, 100},
    {"running", true, running_screen, 100},
    // The overlay's slide and mask done, the pause image not yet faded.
    {"paused", false, paused_screen, 530},
};

class TimerGoldens : public testing::TestWithParam<Screen> {};

TEST_P(TimerGoldens, MatchTheReviewedPictures) {
    if (GetParam().needs_renderer && !LOTTIE_WITH_RENDERER) GTEST_SKIP() << "built without the Lottie renderer";
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            install_indicator_assets(env);
            GetParam().build(env);
            widgets_env::step(GetParam().settle_ms);
            widgets_env::refresh(env);
            widgets_env::refresh(env);
            EXPECT_EQ(widgets_env::golden_check(std::string("front_timer_") + GetParam().name, env.front), "");
        }))
        return;
}

INSTANTIATE_TEST_SUITE_P(Screens, TimerGoldens, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
