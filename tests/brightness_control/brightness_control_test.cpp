// The brightness control: the level each output is given for the light level, the manual setting and
// the overrides, the published state, and the mode and percentage kept in "/data/config.json". The
// outputs and the light sensor are stand-ins that record what they were told.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <string>

#include "back_display.h"
#include "brightness_control.h"
#include "front_display.h"
#include "light_sensor.h"
#include "status_lights.h"
#include "storage_fixture.h"

namespace {

struct Outputs {
    int front = -1;
    int back = -1;
    int status = -1;
    bool operator==(const Outputs&) const = default;
};

// gtest finds this operator through the argument's namespace, so a failed comparison prints the
// three levels by name instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outputs& o) {
    return out << "{front " << o.front << ", back " << o.back << ", status " << o.status << "}";
}

Outputs g_outputs;
LightSensorLevel g_level = 0;
KeloPubSub* g_light_events = nullptr;

}  // namespace

extern "C" {
void front_display_set_brightness(FrontDisplaySrv*, FrontDisplayBrightness brightness) {
    g_outputs.front = brightness.val;
}
void back_display_set_contrast(BackDisplaySrv*, BackDisplayContrast contrast) { g_outputs.back = contrast.val; }
StatusLightsStatus status_lights_set_brightness(StatusLights*, StatusLightsBrightness brightness) {
    g_outputs.status = brightness.val;
    return StatusLightsStatusOk;
}
const char* status_lights_status_get_text(StatusLightsStatus) { return "Ok"; }
LightSensorLevel light_sensor_get_light_level(void) { return g_level; }
}

namespace {

// Starts the service with the given light level and returns its record once the first levels have
// been applied. A settings file must be on the card before this call.
BrightnessControl* start(LightSensorLevel level) {
    static char front, back, lights;
    kelo_record_create(RECORD_FRONT_DISPLAY, &front);
    kelo_record_create(RECORD_BACK_DISPLAY, &back);
    kelo_record_create(RECORD_STATUS_LIGHTS, &lights);
    g_light_events = kelo_pubsub_alloc();
    kelo_record_create(RECORD_LIGHT_SENSOR_EVENTS, g_light_events);
    // Set before the thread starts, so the first level the service can read is already this one.
    g_level = level;
    KeloThread* thread = kelo_thread_alloc_service("BrightnessControl", 1024, brightness_control_srv, nullptr);
    // The application id decides where the service's "/data" lies: it has to match the directory
    // name in kConfig, or the tests would read and write a different file.
    kelo_thread_set_appid(thread, "brightness_control");
    kelo_thread_start(thread);
    auto* control = static_cast<BrightnessControl*>(kelo_record_open(RECORD_BRIGHTNESS_CONTROL));
    kelo_delay_ms(5);
    return control;
}

// Changes the sensor's answer and the event together, so the service gets the same level whether
// it takes it from the event or asks the sensor.
void light_level(LightSensorLevel level) {
    g_level = level;
    LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, level};
    kelo_pubsub_publish(g_light_events, &event);
    kelo_delay_ms(5);
}

BrightnessControlState state(BrightnessControl* control) {
    BrightnessControlState s;
    kelo_state_get(brightness_control_get_state(control), &s);
    return s;
}

// Returns void because gtest's ASSERT macros cannot be used in a function that returns a value.
void write_file(Storage* storage, const char* path, const std::string& text) {
    // The parent is made before the child. The results are not checked, since a directory that is
    // really missing shows up when the file is opened.
    storage_common_mkdir(storage, "/ext/apps_data");
    storage_common_mkdir(storage, "/ext/apps_data/brightness_control");
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, text.data(), text.size()), text.size());
    storage_file_free(file);
}

// A file that cannot be opened gives an empty string, so the searches in the tests then fail
// instead of crashing.
std::string read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string text;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        char buffer[256];
        size_t n;
        while ((n = storage_file_read(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    }
    storage_file_free(file);
    return text;
}

constexpr const char* kConfig = "/ext/apps_data/brightness_control/config.json";

struct Level {
    InternalBrightness internal;
    Outputs outputs;
};

TEST(BrightnessControlTables, EachOutputHasItsScale) {
    // One row for each internal level from 0 to 10. The status lights get ten times the level
    // except at the ends, where 0 gives 5 and 10 gives 90; the front stays at 25 for both 0 and 1.
    const Level table[] = {{0, {25, 4, 5}},   {1, {25, 5, 10}},  {2, {28, 7, 20}},   {3, {31, 9, 30}},
                           {4, {37, 13, 40}}, {5, {43, 17, 50}}, {6, {52, 23, 60}},  {7, {61, 30, 70}},
                           {8, {73, 40, 80}}, {9, {85, 53, 90}}, {10, {100, 71, 90}}};
    for (const Level& l : table) {
        Outputs got{brightness_control_front_percent(l.internal), brightness_control_back_contrast(l.internal),
                    brightness_control_status_lights_level(l.internal)};
        EXPECT_EQ(got, l.outputs) << int(l.internal);
    }
    // User percentages are clamped to 0..100 first, and the internal level is the percentage
    // divided by ten and rounded down, so 59 becomes 5.
    EXPECT_EQ(brightness_control_int_to_user(-5), 0);
    EXPECT_EQ(brightness_control_int_to_user(250), 100);
    EXPECT_EQ(brightness_control_user_to_internal(59), 5);
    EXPECT_EQ(brightness_control_internal_to_user(7), 70);
}

// Without a settings file: automatic mode following the light level, manual percentage 50.
TEST(BrightnessControl, AutomaticModeFollowsTheLightLevel) {
    storage_fixture::run(storage_fixture::make_card(storage_fixture::Layout::Normal), [](Storage* storage) {
        BrightnessControl* control = start(2);
        EXPECT_EQ(g_outputs, (Outputs{28, 7, 20}));
        BrightnessControlState s = state(control);
        EXPECT_EQ(s.mode, BrightnessControlBrightnessModeAuto);
        // The effective brightness is the light level in tens, here 2 * 10, while the stored
        // manual percentage stays at 50.
        EXPECT_EQ(s.effective_brightness, 20);
        EXPECT_EQ(s.brightness_setting, 50);
        light_level(5);
        EXPECT_EQ(g_outputs, (Outputs{43, 17, 50}));
        EXPECT_EQ(state(control).effective_brightness, 50);
        std::string text = read_file(storage, kConfig);
        EXPECT_NE(text.find("\"auto\""), std::string::npos) << text;
        EXPECT_NE(text.find("50"), std::string::npos) << text;
    });
}

// Manual percentages in tens of the internal level, clamped to 0..100; the light level is then only
// remembered, and back in automatic mode it applies again.
TEST(BrightnessControl, ManualBrightnessAndBackToAutomatic) {
    storage_fixture::run(storage_fixture::make_card(storage_fixture::Layout::Normal), [](Storage* storage) {
        BrightnessControl* control = start(8);
        struct Case {
            int percent;
            Outputs outputs;
            uint8_t setting;
        };
        // 59 falls to level 5 and so to that row of the table, but the setting keeps 59. 180 and
        // -20 are clamped to 100 and 0 before they are stored.
        for (const Case& c : {Case{59, {43, 17, 50}, 59}, Case{100, {100, 71, 90}, 100}, Case{0, {25, 4, 5}, 0},
                              Case{180, {100, 71, 90}, 100}, Case{-20, {25, 4, 5}, 0}}) {
            brightness_control_set_manual_brightness(control, c.percent);
            kelo_delay_ms(5);
            EXPECT_EQ(g_outputs, c.outputs) << c.percent;
            BrightnessControlState s = state(control);
            EXPECT_EQ(s.mode, BrightnessControlBrightnessModeManual);
            EXPECT_EQ(s.brightness_setting, c.setting);
            // Integer division drops the units: 59 / 10 * 10 is 50.
            EXPECT_EQ(s.effective_brightness, c.setting / 10 * 10);
        }
        brightness_control_set_manual_brightness(control, 59);
        light_level(2);
        EXPECT_EQ(g_outputs, (Outputs{43, 17, 50}));
        std::string text = read_file(storage, kConfig);
        EXPECT_NE(text.find("\"manual\""), std::string::npos) << text;
        EXPECT_NE(text.find("59"), std::string::npos) << text;
        brightness_control_set_auto_brightness(control);
        kelo_delay_ms(5);
        // No light event follows the switch to automatic, so these outputs come from level 2,
        // which arrived during manual mode.
        EXPECT_EQ(g_outputs, (Outputs{28, 7, 20}));
        EXPECT_EQ(state(control).mode, BrightnessControlBrightnessModeAuto);
        EXPECT_EQ(state(control).brightness_setting, 59);
        text = read_file(storage, kConfig);
        EXPECT_NE(text.find("\"auto\""), std::string::npos) << text;
    });
}

// An override holds one output at its own level while the others follow; a reset rejoins it.
TEST(BrightnessControl, OverrideHoldsOneOutput) {
    storage_fixture::run(storage_fixture::make_card(storage_fixture::Layout::Normal), [](Storage*) {
        BrightnessControl* control = start(8);
        brightness_control_set_brightness_override(control, BrightnessControlModuleFrontDisplay, 30);
        kelo_delay_ms(5);
        // The override of 30 % becomes level 3, which is 31 on the front; the back and the status
        // lights stay at level 8.
        EXPECT_EQ(g_outputs, (Outputs{31, 40, 80}));
        // The published brightness follows the light level, not the override.
        EXPECT_EQ(state(control).effective_brightness, 80);
        light_level(2);
        EXPECT_EQ(g_outputs, (Outputs{31, 7, 20}));
        brightness_control_set_brightness_override(control, BrightnessControlModuleStatusLights, 250);
        kelo_delay_ms(5);
        // 250 is clamped to 100 %, level 10, where the status lights' scale ends at 90.
        EXPECT_EQ(g_outputs, (Outputs{31, 7, 90}));
        brightness_control_reset_brightness_override(control, BrightnessControlModuleFrontDisplay);
        brightness_control_reset_brightness_override(control, BrightnessControlModuleStatusLights);
        kelo_delay_ms(5);
        EXPECT_EQ(g_outputs, (Outputs{28, 7, 20}));
    });
}

// The mode and the percentage come back from the file after a restart.
TEST(BrightnessControl, ManualModeFromTheFile) {
    storage_fixture::run(storage_fixture::make_card(storage_fixture::Layout::Normal), [](Storage* storage) {
        write_file(storage, kConfig, R"({"version": 1, "values": {"mode": "manual", "brightness": 59}})");
        BrightnessControl* control = start(9);
        // Automatic mode at light level 9 would give 85, 53 and 90, so level 5 here can only come
        // from the file's 59 %.
        EXPECT_EQ(g_outputs, (Outputs{43, 17, 50}));
        EXPECT_EQ(state(control).mode, BrightnessControlBrightnessModeManual);
        EXPECT_EQ(state(control).brightness_setting, 59);
    });
}

// A damaged file gives automatic mode with 50 %.
TEST(BrightnessControl, DamagedFileGivesTheDefaults) {
    storage_fixture::run(storage_fixture::make_card(storage_fixture::Layout::Normal), [](Storage* storage) {
        // Both closing braces are missing, the mode is unknown and the percentage is out of range,
        // so the test does not tell which of the three causes the defaults.
        write_file(storage, kConfig, R"({"version": 1, "values": {"mode": "dim", "brightness": 400)");
        BrightnessControl* control = start(1);
        EXPECT_EQ(g_outputs, (Outputs{25, 5, 10}));
        EXPECT_EQ(state(control).mode, BrightnessControlBrightnessModeAuto);
        EXPECT_EQ(state(control).brightness_setting, 50);
    });
}

}  // namespace
