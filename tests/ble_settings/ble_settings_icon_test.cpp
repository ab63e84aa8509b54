// The Bluetooth row's icons for each BLE status, and the warning for a status it does not know.
#include <gtest/gtest.h>

#include <string>

#include "ble_settings.h"
#include "settings_app_descriptor.h"

namespace {

const std::string kImages = "/ext/apps_assets/ble_settings/images/";

// All cases share one descriptor. Error stands for the unknown status: it expects the same two
// images as Ready, so only the log tells them apart.
TEST(BleSettingsIcons, FollowTheStatusAndAnUnknownOneWarnsAndShowsReady) {
    struct Case {
        int status;
        const char* front;
        const char* back;
        bool warns;
    };
    const Case cases[] = {
        {BleServiceStatusReady, "ble_front_gray_8x8.image", "ble_back_11x11.image", false},
        {BleServiceStatusAdvertising, "ble_front_8x8.image", "ble_back_11x11.image", false},
        {BleServiceStatusConnectable, "ble_front_paired_8x8.image", "ble_back_pairing_11x11.image", false},
        {BleServiceStatusConnected, "ble_front_checkmark_8x8.image", "ble_back_paired_11x11.image", false},
        {BleServiceStatusError, "ble_front_gray_8x8.image", "ble_back_11x11.image", true},
    };
    SettingsAppDescriptor* desc = settings_app_descriptor_alloc();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Reset before each case, so that none starts from the icons the previous one set.
        settings_app_descriptor_reset(desc);
        // The capture has to start before the call and is ended by reading it, so each case sees
        // its own log only.
        testing::internal::CaptureStdout();
        ble_settings_set_icon_by_status(desc, static_cast<BleServiceStatus>(c.status));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kelo_string_get_cstr(desc->front_icon), kImages + c.front);
        EXPECT_EQ(kelo_string_get_cstr(desc->back_icon), kImages + c.back);
        // Compared with the flag both ways: a warning needs both strings in the log, and the four
        // known statuses must not produce it.
        EXPECT_EQ(log.find("Wrong state!") != std::string::npos && log.find("BleSettings") != std::string::npos, c.warns) << log;
    }
    settings_app_descriptor_free(desc);
}

}  // namespace
