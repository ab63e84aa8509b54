// Animation widgets, menus and dialogs, the transition overlay and the display mirror, in virtual time.
#include <anim_player.h>
#include <asset_codec.h>
#include <display_mirror.h>
#include <gtest/gtest.h>
#include <gui.h>
#include <kelo_record.h>
#include <menu.h>
#include <rtos_host.h>
#include <transition_overlay.h>

#include <algorithm>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

// Gives the LVGL object embedded in a widget, so that the tests can reach child objects and styles
// for which they use no widget call.
lv_obj_t* obj(Widget* w) {
    return &w->base;
}

// Hands the widget one input event directly and returns what widget_input answers: the tests read
// true as consumed and false as left for someone else. The type defaults to a short press, so only
// the tests of long presses and repeats name one.
bool press(Widget* widget, InputKey key, InputType type = InputTypeShort) {
    InputEvent event{uint8_t(key), uint8_t(type), 0, 0};
    return widget_input(widget, &event);
}

// A 4 x 2 animation at 10 frames a second whose frame i is red i x 10, one display frame each.
std::vector<uint8_t> anim_of(size_t frames, const std::vector<assets::AnimSection>& sections) {
    assets::Anim anim;
    anim.width = 4;
    anim.height = 2;
    anim.fps = 10;
    for(size_t i = 0; i < frames; i++) {
        assets::AnimFrame frame;
        // The eight pixels fill the 4 x 2 picture, three bytes each with red last. The red byte is
        // 10 * i + 10, so frame 0 has 10 and frame 4 has 50; starting above zero lets shown_frame
        // tell frame 0 from a black canvas. Frame 24 gives 250, the last value that fits the byte;
        // from frame 25 on it would wrap.
        for(int p = 0; p < 8; p++) frame.pixels.insert(frame.pixels.end(), {0, 0, uint8_t(10 * i + 10)});
        anim.frames.push_back(frame);
    }
    anim.sections = sections;
    return assets::encode_anim(anim);
}

// The frame a player's canvas shows: its first pixel's red / 10 - 1, or -1 for none.
int shown_frame(AnimPlayer* player) {
    // The canvas is found by position, as the first child of the player's base object, so a change
    // in the order of the player's children breaks each test that records frames.
    lv_draw_buf_t* buf = lv_canvas_get_draw_buf(lv_obj_get_child(obj(anim_player_get_base(player)), 0));
    // The width tells a frame made by anim_of from the error picture, which is 9 pixels wide and
    // would otherwise be misread as a frame number.
    if(buf == nullptr || buf->w != 4) return -1;
    // Byte 2 is the red of the first pixel, in the order anim_of wrote it: 30 gives 30 / 10 - 1 =
    // 2, and a black pixel gives -1.
    return buf->data[2] / 10 - 1;
}

// Frame numbers in the order record_frame saw them. The list is global and outlives a test, so a
// test clears it before it starts recording.
std::vector<int> g_frames;

// Records what the canvas holds and ignores the frame info passed in, so the lists prove what was
// drawn. This needs the canvas to carry the new frame already when the callback runs.
void record_frame(AnimPlayer* player, const AnimFileFrameInfo*, void*) {
    g_frames.push_back(shown_frame(player));
}

TEST(AnimPlayer, LoopsDefaultAndKeepsAFileSetTwice) {
    if(!widgets_env::run([](Env& env) {
           widgets_env::write_file(env.storage, "/ext/a.anim", anim_of(3, {}));
           AnimPlayer* player = anim_player_alloc(env.front_screen());
           EXPECT_FALSE(anim_player_start(player)); // no file
           // Setting the source is enough to begin playback: the start before it was refused and
           // none follows, yet frames arrive during the next step.
           ASSERT_TRUE(anim_player_set_source(player, "/ext/a.anim"));
           g_frames.clear();
           anim_player_set_frame_callback(player, record_frame, nullptr);
           // One frame a period (100 ms), the first one period after the start.
           widgets_env::step(650);
           // Callbacks fall at 100, 200 and so on to 600 ms, which makes six; the 50 ms left over
           // keep the check clear of the seventh. With three frames and no sections the whole file
           // loops.
           EXPECT_EQ(g_frames, (std::vector<int>{0, 1, 2, 0, 1, 2}));
           // The same path again: the file is not reopened and the animation goes on.
           ASSERT_TRUE(anim_player_set_source(player, "/ext/a.anim"));
           widgets_env::step(100);
           // The clock is now at 750 ms, so the frame due at 700 ms has been added, and it follows
           // frame 2 as if the second call had not been made.
           EXPECT_EQ(g_frames, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
           EXPECT_TRUE(anim_player_pause(player));
           // Three periods pass while paused; a timer still running would raise the count above
           // the seven frames recorded so far.
           widgets_env::step(300);
           EXPECT_EQ(g_frames.size(), 7u);
           EXPECT_TRUE(anim_player_start(player)); // due at once
           // A step of 8 ms is far shorter than the 100 ms period, so the eighth frame can only
           // come from the start itself.
           widgets_env::step(8);
           EXPECT_EQ(g_frames.size(), 8u);
           EXPECT_FALSE(anim_player_set_section(player, AnimFilePlayFlagNone, "nothing"));
           anim_player_free(player);
       }))
        return;
}

TEST(AnimPlayer, FilesThatDoNotLoadShowTheErrorPicture) {
    if(!widgets_env::run([](Env& env) {
           // The file is encoded with a valid rate first and byte 12 is then overwritten, because
           // anim_of fixes the rate at 10.
           std::vector<uint8_t> still = anim_of(1, {});
           still[12] = 0; // frame rate 0: nothing the timer could be set to
           widgets_env::write_file(env.storage, "/ext/still.anim", still);
           AnimPlayer* player = anim_player_alloc(env.front_screen());
           // One player takes both paths in turn, so the second failure happens while the error
           // picture of the first is already on the canvas.
           for(const char* path : {"/ext/missing.anim", "/ext/still.anim"}) {
               EXPECT_FALSE(anim_player_set_source(player, path)) << path;
               lv_draw_buf_t* buf = lv_canvas_get_draw_buf(lv_obj_get_child(obj(anim_player_get_base(player)), 0));
               ASSERT_NE(buf, nullptr);
               EXPECT_EQ(buf->w, 9u);
               // After a failed load there is nothing to play, so start and pause both refuse, as
               // on a player that was never given a file.
               EXPECT_FALSE(anim_player_start(player));
               EXPECT_FALSE(anim_player_pause(player));
           }
           anim_player_free(player);
       }))
        return;
}

// Choices reported by the animation menu. The callback is a lambda without captures and gets a
// null context, so it needs a global to write to.
std::vector<uint32_t> g_chosen;

TEST(AnimMenu, MovesPlayTheTransitionThenTheItemLoop) {
    if(!widgets_env::run([](Env& env) {
           // Frames: item-0, item-1, item-2, then two frames of the way from 2 to 1.
           widgets_env::write_file(
               env.storage, "/ext/menu.anim",
               anim_of(5, {{"item-0", 0, 0}, {"item-1", 1, 1}, {"item-2", 2, 2}, {"transition-2-to-1", 3, 4}}));
           AnimMenu* menu = anim_menu_alloc(env.front_screen());
           Widget* base = anim_menu_get_base(menu);
           // The menu is used as a player through its own address, which holds only while the
           // player is the first thing in the menu's structure. The test relies on the same layout
           // when it frees the menu through anim_player_free.
           AnimPlayer* player = reinterpret_cast<AnimPlayer*>(menu);
           ASSERT_TRUE(anim_menu_set_source(menu, "/ext/menu.anim", 3));
           g_chosen.clear();
           anim_menu_set_callback(
               menu, [](uint32_t index, void*) { g_chosen.push_back(index); }, nullptr);
           g_frames.clear();
           anim_player_set_frame_callback(player, record_frame, nullptr);
           widgets_env::step(300);
           // No section "transition-0-to-1" nor "transition-1-to-2": the index moves, the picture stays.
           EXPECT_TRUE(press(base, InputKeyUp));
           EXPECT_TRUE(press(base, InputKeyOk));
           EXPECT_TRUE(press(base, InputKeyUp));
           EXPECT_TRUE(press(base, InputKeyUp)); // at the last option: consumed, nothing changes
           EXPECT_TRUE(press(base, InputKeyStart));
           // The first Up moves from 0 to 1 and Ok reports 1; the next moves to 2, the last Up
           // changes nothing, and Start reports 2. Ok and Start therefore both choose.
           EXPECT_EQ(g_chosen, (std::vector<uint32_t>{1, 2}));
           widgets_env::step(200);
           // The loop of item-0 keeps running although the index has reached 2, since neither move
           // had a transition section to play. The number of frames is left open; only their
           // content matters.
           for(int f : g_frames) EXPECT_EQ(f, 0);

           // Long presses and repeats never move it; the other keys are not its.
           EXPECT_FALSE(press(base, InputKeyDown, InputTypeLong));
           EXPECT_FALSE(press(base, InputKeyDown, InputTypeRepeat));
           EXPECT_FALSE(press(base, InputKeyBack));
           EXPECT_FALSE(press(base, InputKeyLeft));

           g_frames.clear();
           EXPECT_TRUE(press(base, InputKeyDown));
           widgets_env::step(500);
           // Five periods of 100 ms: frames 3 and 4 of the transition play once each, then the
           // section item-1, which is frame 1 alone, repeats.
           EXPECT_EQ(g_frames, (std::vector<int>{3, 4, 1, 1, 1}));
           EXPECT_TRUE(press(base, InputKeyOk));
           EXPECT_EQ(g_chosen.back(), 1u);
           anim_player_free(player);
       }))
        return;
}

// Shared by the menu, submenu and dialog tests, each of which clears it before its callbacks can
// run.
std::vector<uint32_t> g_menu_calls;

TEST(Menu, IndexRulesAndChoice) {
    if(!widgets_env::run([](Env& env) {
           widgets_env::write_file(env.storage, "/ext/icon.anim", anim_of(2, {}));
           Menu* menu = menu_alloc(env.back_screen());
           Widget* base = menu_get_base(menu);
           EXPECT_TRUE(press(base, InputKeyOk)); // empty: consumed, nothing happens
           EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
           g_menu_calls.clear();
           auto chosen = [](uint32_t index, void*) { g_menu_calls.push_back(index); };
           // The number after the icon path is what the callback receives, unrelated to the item's
           // position: Alpha is at position 0 and reports 10. The test writes no /ext/none.image,
           // yet the item is added and can be selected.
           menu_add_item(menu, "Alpha", nullptr, "/ext/none.image", 10, chosen, nullptr);
           menu_add_item(menu, "Beta", "", "/ext/icon.anim", 20, chosen, nullptr);
           menu_add_item(menu, "Gamma", "On", "/ext/none.image", 30, nullptr, nullptr);
           EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
           EXPECT_TRUE(press(base, InputKeyDown)); // at the first: stays
           EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
           // Up moves towards later items and Down towards earlier ones, as in the animation menu;
           // there is no wrap at either end.
           EXPECT_TRUE(press(base, InputKeyUp));
           EXPECT_EQ(menu_get_selected_item_index(menu), 1u);
           EXPECT_TRUE(press(base, InputKeyStart));
           EXPECT_FALSE(press(base, InputKeyUp, InputTypeLong));
           EXPECT_FALSE(press(base, InputKeyBack));
           // Only Start on Beta has reported, with Beta's number 20 and not its position 1. The Ok
           // on the empty menu came before any item existed.
           EXPECT_EQ(g_menu_calls, (std::vector<uint32_t>{20}));

           // The animated icon of item 1 plays while it has the focus, and only then.
           lv_obj_t* beta = lv_obj_get_child(obj(base), 1);
           // Children are picked by position: the second child of the menu is Beta, its child 1 is
           // the icon and its child 4 the arrow label. The cast needs the icon to be an animation
           // player, which is why Beta is the item given an .anim file.
           AnimPlayer* icon = reinterpret_cast<AnimPlayer*>(lv_obj_get_child(beta, 1));
           g_frames.clear();
           anim_player_set_frame_callback(icon, record_frame, nullptr);
           widgets_env::step(300);
           // No time passed between the focus reaching Beta and this step, so 300 ms hold exactly
           // three frames. The same count after the move to Gamma shows that the icon has stopped.
           EXPECT_EQ(g_frames.size(), 3u);
           menu_set_selected_item_index(menu, 2);
           EXPECT_EQ(menu_get_selected_item_index(menu), 2u);
           widgets_env::step(300);
           EXPECT_EQ(g_frames.size(), 3u);
           EXPECT_TRUE(press(base, InputKeyUp)); // at the last: stays
           EXPECT_TRUE(press(base, InputKeyOk)); // no callback
           EXPECT_EQ(g_menu_calls.size(), 1u);
           // The arrow shows for a sub-label, also an empty one.
           EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(beta, 4)), ">");
           // Alpha was added with a null sub-label, so its arrow label stays empty, while Beta's
           // empty string counts as a sub-label.
           EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(lv_obj_get_child(obj(base), 0), 4)), "");
           menu_free(menu);
       }))
        return;
}

TEST(MenuDeath, SelectingThePositionOfTheCountCrashes) {
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    Menu* menu = menu_alloc(env.back_screen());
                    menu_add_item(menu, "Only", nullptr, "/ext/x.image", 0, nullptr, nullptr);
                    // With one item, position 0 is the only valid one. Position 1 equals the count
                    // and must halt the program; EXPECT_EXIT runs this in a child process and
                    // checks both its exit code and the message on its error output.
                    menu_set_selected_item_index(menu, 1);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(Submenu, SelectsByTheCallersIndex) {
    if(!widgets_env::run([](Env& env) {
           Submenu* submenu = submenu_alloc(env.back_screen());
           g_menu_calls.clear();
           auto chosen = [](uint32_t index, void*) { g_menu_calls.push_back(index); };
           submenu_add_item(submenu, "One", 7, chosen, nullptr);
           submenu_add_item(submenu, "Two", 9, chosen, nullptr);
           // Takes the number given to submenu_add_item, unlike menu_set_selected_item_index,
           // which takes a position: with two entries, 9 can only mean "Two".
           submenu_set_selected_item_index(submenu, 9);
           press(submenu_get_base(submenu), InputKeyOk);
           submenu_set_selected_item_index(submenu, 1234); // unknown: stays on "Two"
           press(submenu_get_base(submenu), InputKeyOk);
           press(submenu_get_base(submenu), InputKeyDown);
           press(submenu_get_base(submenu), InputKeyStart);
           // The first 9 follows the selection by number, the second shows that the unknown 1234
           // left it alone, and 7 comes after Down has moved back to "One".
           EXPECT_EQ(g_menu_calls, (std::vector<uint32_t>{9, 9, 7}));
           submenu_free(submenu);
       }))
        return;
}

TEST(Dialog, ReportsTheFocusedOption) {
    if(!widgets_env::run([](Env& env) {
           // The dialog must behave alike on both displays, so the same sequence runs once on
           // each, with the list cleared in between.
           for(Widget* screen : {env.front_screen(), env.back_screen()}) {
               Dialog* dialog = dialog_alloc(screen);
               dialog_set_text(dialog, "Reset?");
               dialog_set_text_sub(dialog, "All settings");
               dialog_set_options(dialog, "No", "Yes");
               g_menu_calls.clear();
               dialog_set_callback(
                   dialog, [](uint8_t option, void*) { g_menu_calls.push_back(option); }, nullptr);
               dialog_select_option(dialog, 1);
               press(dialog_get_base(dialog), InputKeyOk);
               press(dialog_get_base(dialog), InputKeyStart);
               press(dialog_get_base(dialog), InputKeyDown);
               press(dialog_get_base(dialog), InputKeyOk);
               // Option 1 is "Yes": Ok and Start each report it, then Down moves to option 0,
               // "No", and Ok reports that.
               EXPECT_EQ(g_menu_calls, (std::vector<uint32_t>{1, 1, 0}));
               dialog_free(dialog);
           }
       }))
        return;
}

void white_screen(Env& env, Widget** block) {
    *block = widget_alloc(env.front_screen());
    widget_set_background_color(*block, Color{0xFF, 0xFF, 0xFF, 0xFF});
    // The white must have reached the front display before an overlay is shown, as the overlay
    // freezes the picture that is there.
    widgets_env::refresh(env);
}

// Compares all 72 x 16 pixels exactly, so a single pixel of a half-finished fade makes it false.
bool front_is(const Env& env, uint32_t rgb) {
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 72; x++)
            if(env.front.pixel(x, y) != rgb) return false;
    return true;
}

// Black fade 200/300: black at the peak, the new screen after it, no overlay after 500 ms.
TEST(TransitionOverlay, ColourFadeShowsTheNewScreenFromThePeak) {
    if(!widgets_env::run([](Env& env) {
           Widget* old_screen = nullptr;
           white_screen(env, &old_screen);
           TransitionOverlay* overlay = transition_overlay_alloc(env.front_screen());
           TransitionOverlayPreset preset{};
           preset.type = TransitionOverlayTypeColor;
           preset.blend_mode = TransitionOverlayBlendModeNormal;
           preset.timings = {200, 300};
           preset.mask.color = Color{0, 0, 0, 0xFF};
           transition_overlay_set_preset(overlay, &preset);
           transition_overlay_start(overlay); // not shown: nothing happens
           EXPECT_FALSE(widget_is_visible(transition_overlay_get_base(overlay)));

           transition_overlay_show(overlay);
           // The next screen is built under the frozen picture.
           widget_set_background_color(old_screen, Color{0x00, 0x00, 0xFF, 0xFF});
           widgets_env::refresh(env);
           // The widget underneath is already red and has been refreshed; the display stays white
           // because the overlay's frozen picture covers it.
           EXPECT_TRUE(front_is(env, 0xFFFFFF));
           transition_overlay_start(overlay);
           // Animations step with the library's 16 ms animation timer, from its first run after the
           // start: each moment is checked within two such steps after it.
           widgets_env::step(216);
           // 216 ms is the 200 ms fade-in plus one 16 ms animation step.
           widgets_env::refresh(env);
           EXPECT_TRUE(front_is(env, 0x000000));
           // Brings the time to 350 ms, 150 ms into the 300 ms fade-out, where the black is about
           // half gone.
           widgets_env::step(134);
           widgets_env::refresh(env);
           uint32_t half = env.front.pixel(0, 0);
           EXPECT_GT(half, 0u);
           EXPECT_LT(half, 0xFF0000u);
           EXPECT_EQ(half & 0x00FFFF, 0u); // red coming up through the fading black
           // Brings the time to 532 ms, two animation steps after the end at 500 ms, by when the
           // overlay must have hidden itself.
           widgets_env::step(182);
           widgets_env::refresh(env);
           EXPECT_FALSE(widget_is_visible(transition_overlay_get_base(overlay)));
           // The color set as {0x00, 0x00, 0xFF, 0xFF} reads back as 0xFF0000, since the fields of
           // Color run blue, green, red, alpha.
           EXPECT_TRUE(front_is(env, 0xFF0000));
           transition_overlay_free(overlay);
       }))
        return;
}

TEST(TransitionOverlay, PressSinksThePictureThreePixelsAndBack) {
    if(!widgets_env::run([](Env& env) {
           Widget* old_screen = nullptr;
           white_screen(env, &old_screen);
           TransitionOverlay* overlay = transition_overlay_alloc(env.front_screen());
           TransitionOverlayPreset preset{};
           preset.type = TransitionOverlayTypeColor;
           preset.timings = {100, 100};
           preset.effect = TransitionOverlayEffectPress;
           transition_overlay_set_preset(overlay, &preset);
           transition_overlay_show(overlay);
           transition_overlay_start(overlay);
           // The first child of the overlay is the frozen picture; the press effect shows in its y
           // position.
           lv_obj_t* snap = lv_obj_get_child(obj(transition_overlay_get_base(overlay)), 0);
           std::vector<int32_t> ys;
           // Takes 27 samples, from 8 to 216 ms: both 100 ms phases plus one 16 ms animation step
           // for the last move to land.
           for(int t = 0; t < 216; t += 8) {
               widgets_env::step(8);
               ys.push_back(lv_obj_get_style_y(snap, LV_PART_MAIN));
           }
           EXPECT_EQ(*std::max_element(ys.begin(), ys.end()), 3);
           // The first twelve samples end at 96 ms, just inside the 100 ms way down, so none of
           // them may be smaller than the one before.
           EXPECT_TRUE(std::is_sorted(ys.begin(), ys.begin() + 12)); // down over in_ms
           EXPECT_EQ(ys.back(), 0);                                  // and back over in_ms
           transition_overlay_free(overlay);
       }))
        return;
}

TEST(TransitionOverlayDeath, MaskWithNormalBlendingCrashesWhenStarted) {
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    // The mask file exists and can be played, so a missing file is not what halts
                    // the program; the test below takes a mask with multiply blending through to
                    // its end.
                    widgets_env::write_file(env.storage, "/ext/mask.anim", anim_of(2, {}));
                    TransitionOverlay* overlay = transition_overlay_alloc(env.front_screen());
                    TransitionOverlayPreset preset{};
                    preset.type = TransitionOverlayTypeMask;
                    preset.blend_mode = TransitionOverlayBlendModeNormal;
                    preset.timings = {100, 100};
                    preset.mask.file_path = "/ext/mask.anim";
                    transition_overlay_set_preset(overlay, &preset);
                    transition_overlay_show(overlay);
                    transition_overlay_start(overlay);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(TransitionOverlay, MaskPlaysItsAnimationAndEnds) {
    if(!widgets_env::run([](Env& env) {
           // Four frames at 10 a second last 400 ms, the sum of the two 200 ms phases set below.
           widgets_env::write_file(env.storage, "/ext/mask.anim", anim_of(4, {}));
           Widget* old_screen = nullptr;
           white_screen(env, &old_screen);
           TransitionOverlay* overlay = transition_overlay_alloc(env.front_screen());
           TransitionOverlayPreset preset{};
           preset.type = TransitionOverlayTypeMask;
           preset.blend_mode = TransitionOverlayBlendModeMultiply;
           preset.timings = {200, 200};
           preset.mask.file_path = "/ext/mask.anim";
           transition_overlay_set_preset(overlay, &preset);
           transition_overlay_show(overlay);
           transition_overlay_start(overlay);
           lv_obj_t* base = obj(transition_overlay_get_base(overlay));
           lv_obj_t* snap = lv_obj_get_child(base, 0);
           // Child 2 of the overlay is the object that shows the mask, and child 0 the frozen
           // picture; both are found by the order of creation.
           lv_obj_t* mask = lv_obj_get_child(base, 2);
           EXPECT_FALSE(lv_obj_has_flag(mask, LV_OBJ_FLAG_HIDDEN));
           // Just past the 200 ms peak, when the frozen picture must be gone. The second step
           // reaches 416 ms, 16 ms past the end.
           widgets_env::step(208);
           EXPECT_TRUE(lv_obj_has_flag(snap, LV_OBJ_FLAG_HIDDEN)); // the new screen from the peak
           widgets_env::step(208);
           EXPECT_FALSE(widget_is_visible(transition_overlay_get_base(overlay)));
           EXPECT_FALSE(lv_obj_has_flag(snap, LV_OBJ_FLAG_HIDDEN)); // ready for the next use
           transition_overlay_free(overlay);
       }))
        return;
}

TEST(DisplayMirror, RedrawsOnEverySecondFrontRefresh) {
    if(!widgets_env::run([](Env& env) {
           static int gui_record; // the mirror only holds the record; the frame comes from the front display
           // The record has to exist before the mirror is allocated and is destroyed only after
           // the mirror is freed. Its content does not matter here, so the address of a plain int
           // will do.
           kelo_record_create(RECORD_GUI, &gui_record);
           DisplayMirror* mirror = display_mirror_alloc(env.back_screen());
           Widget* blinker = widget_alloc(env.front_screen());
           widgets_env::refresh(env);
           std::vector<int> back_redrawn;
           for(int i = 0; i < 6; i++) {
               // The color differs on each pass, from 0 to 200 in steps of 40, so the front
               // display has something to redraw each time.
               widget_set_background_color(blinker, Color{0, 0, uint8_t(i * 40), 0xFF});
               int before = env.back.flushes;
               lv_display_refresh(env.front.disp);
               // The front goes first, so that whatever its refresh makes the mirror change is
               // drawn by the back in the same pass and counted there.
               lv_display_refresh(env.back.disp);
               back_redrawn.push_back(env.back.flushes - before);
           }
           // The refresh before the loop was the first: the third, fifth and seventh redraw the back.
           EXPECT_EQ(back_redrawn, (std::vector<int>{0, 1, 0, 1, 0, 1}));
           display_mirror_free(mirror);
           widget_free(blinker);
           kelo_record_destroy(RECORD_GUI);
       }))
        return;
}

} // namespace
