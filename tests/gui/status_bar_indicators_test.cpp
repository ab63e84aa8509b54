// The status bar's indicators: when each widget or image hides, the battery's
// label, bar and marks, and the broken contracts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gui_env.h"
#include "status_bar_indicators.h"

namespace {

// Builds indicators under the back screen, drives them through their setters and reads the result
// back from LVGL itself: the hidden flags, the bar's value and the label's text. The tests that
// read objects back hold the LVGL lock from before the first allocation until their last check.
// Parts of an indicator are reached by child index, so these tests also depend on the order in
// which an indicator builds its children. The contract cases run in child processes, where the
// failed check's message is the expected outcome.
Widget* screen(gui_env::Displays& d) { return reinterpret_cast<Widget*>(d.back_screen()); }

bool hidden(lv_obj_t* obj) { return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN); }

// Without the image files here the images read back as none; the GUI scenario's goldens show them.
TEST(StatusBarIndicators, UnknownHidesAndTheCurrentStateChangesNothing) {
    // The indicators start out hidden, so the list goes from hidden to shown, through three shown
    // states, back to hidden with 0 and to shown again with 2. The last entry matters: the check
    // after the loop sets that same state once more.
    const uint8_t states[] = {1, 2, 3, 0, 2};
    gui_env::run([&](gui_env::Displays& d) {
        lv_lock();
        BleStatusIndicator* ble = ble_status_indicator_alloc(screen(d));
        WifiStatusIndicator* wifi = wifi_status_indicator_alloc(screen(d));
        lv_obj_t* ble_obj = &ble_status_indicator_get_base(ble)->base;
        lv_obj_t* wifi_obj = &wifi_status_indicator_get_base(wifi)->base;
        EXPECT_TRUE(hidden(ble_obj)) << "Unknown at first";
        EXPECT_TRUE(hidden(wifi_obj)) << "Unknown at first";
        for (uint8_t state : states) {
            ble_status_indicator_set_state(ble, BleStatusIndicatorState(state));
            wifi_status_indicator_set_state(wifi, WifiStatusIndicatorState(state));
            EXPECT_EQ(hidden(ble_obj), state == 0) << int(state);
            EXPECT_EQ(hidden(wifi_obj), state == 0) << int(state);
        }
        // The current state again changes nothing, not even a visibility set by hand.
        widget_set_visible(ble_status_indicator_get_base(ble), false);
        // The setter has to notice that the state is unchanged and leave the widget alone. If it
        // applied the state again, the widget hidden by hand would reappear and the next check
        // would fail.
        ble_status_indicator_set_state(ble, BleStatusIndicatorStateConnectable);
        EXPECT_TRUE(hidden(ble_obj));
        lv_unlock();
    });
}

TEST(StatusBarIndicators, SoundUsbAndBattery) {
    gui_env::run([](gui_env::Displays& d) {
        lv_lock();
        AudioStatusIndicator* audio = audio_status_indicator_alloc(screen(d));
        lv_obj_t* audio_obj = &audio_status_indicator_get_base(audio)->base;
        // 0.01 is on however quiet it is, and -0.5 counts as off. The negative value follows 1.0,
        // so the images have to swap back.
        for (float volume : {0.0f, 0.01f, 1.0f, -0.5f}) {
            audio_status_indicator_set_volume(audio, volume);
            // One of the two images is visible at a time: 0.01 shows child 0 and hides child 1,
            // while 0.0 and -0.5 do the opposite.
            EXPECT_EQ(hidden(lv_obj_get_child(audio_obj, 0)), !(volume > 0.0f)) << volume;  // sound on
            EXPECT_EQ(hidden(lv_obj_get_child(audio_obj, 1)), volume > 0.0f) << volume;     // sound off
        }

        UsbStatusIndicator* usb = usb_status_indicator_alloc(screen(d));
        usb_status_indicator_set_connection_state(usb, false);
        EXPECT_TRUE(hidden(&usb_status_indicator_get_base(usb)->base));
        usb_status_indicator_set_connection_state(usb, true);
        EXPECT_FALSE(hidden(&usb_status_indicator_get_base(usb)->base));

        BatteryStatusIndicator* battery = battery_status_indicator_alloc(screen(d));
        lv_obj_t* battery_obj = &battery_status_indicator_get_base(battery)->base;
        // The background holds the bar and the error mark, and the charging mark sits inside the
        // bar. Hiding the bar therefore also takes the charging mark off the screen, though the
        // mark's own flag stays as it was.
        lv_obj_t* background = lv_obj_get_child(battery_obj, 0);
        lv_obj_t* bar = lv_obj_get_child(background, 0);
        lv_obj_t* error = lv_obj_get_child(background, 1);
        lv_obj_t* charging = lv_obj_get_child(bar, 0);
        lv_obj_t* label = lv_obj_get_child(battery_obj, 1);
        // 0 and 100 are the ends of the accepted range. The label is the bare number, so 7 gives
        // "7" without padding or a percent sign.
        for (uint8_t percent : {0, 7, 100}) {
            battery_status_indicator_set_charge_amount(battery, percent);
            EXPECT_EQ(lv_bar_get_value(bar), percent);
            EXPECT_EQ(std::string(lv_label_get_text(label)), std::to_string(percent));
        }
        EXPECT_TRUE(hidden(charging));
        battery_status_indicator_set_charging_state(battery, true);
        EXPECT_FALSE(hidden(charging));
        battery_status_indicator_set_error_state(battery, true);
        EXPECT_TRUE(hidden(bar));
        EXPECT_FALSE(hidden(error));
        // Clearing the error brings the bar back without the charge being set again.
        battery_status_indicator_set_error_state(battery, false);
        EXPECT_FALSE(hidden(bar));
        EXPECT_TRUE(hidden(error));
        lv_unlock();
    });
}

TEST(StatusBarIndicatorsDeathTest, BrokenContractsCrash) {
    const std::function<void(gui_env::Displays&)> cases[] = {
        [](gui_env::Displays&) { ble_status_indicator_alloc(nullptr); },
        [](gui_env::Displays& d) {
            // 4 is the first value after the states 0 to 3 that the first test accepts.
            ble_status_indicator_set_state(ble_status_indicator_alloc(screen(d)), BleStatusIndicatorState(4));
        },
        [](gui_env::Displays& d) {
            wifi_status_indicator_set_state(wifi_status_indicator_alloc(screen(d)), WifiStatusIndicatorState(4));
        },
        [](gui_env::Displays& d) {
            battery_status_indicator_set_charge_amount(battery_status_indicator_alloc(screen(d)), 101);
        },
        [](gui_env::Displays&) { usb_status_indicator_set_connection_state(nullptr, true); },
    };
    // Each case gets a GUI environment of its own inside the child process, so a crash in one
    // leaves the next unaffected.
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_DEATH(gui_env::run([&](gui_env::Displays& d) { cases[i](d); }), "kelo_check failed") << i;
    }
}

}  // namespace
