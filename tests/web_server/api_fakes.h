// Fakes of the services the device modules of the HTTP API call, swapped in at link time (the options
// in CMakeLists.txt): each records its call in api_fakes.calls and answers what a test set. Tests that
// run requests on the real route tables link them, so no route waits for a service that is not there.
#pragma once

#include <ble.h>
#include <brightness_control.h>
#include <canvas_element.h>
#include <device_name.h>
#include <power.h>
#include <state_publisher.h>
#include <time_service.h>
#include <updater.h>
#include <wifi.h>

#include <map>
#include <string>
#include <vector>

struct ApiFakes {
    std::vector<std::string> calls;  // in order, with their arguments
    float volume = 0.5f;
    bool play_result = true;
    std::string name = "Desk";
    DeviceNameError name_error = DeviceNameErrorNone;
    BleState ble{};
    bool ble_read = true;
    bool ble_action = true;
    std::map<std::string, std::string> sl_info;
    PowerInfo power{};
    bool usb_connected = false;
    bool autoupdate = false;
    UpdaterSettings updater_settings{};  // all but autoupdate_enabled, which is `autoupdate`
    bool updater_saved = true;
    UpdaterStatus allowance = UpdaterStatusOk;
    UpdaterStatus session = UpdaterStatusOk;  // what the session start answers
    UpdaterStatus check_status = UpdaterStatusOk;
    UpdaterStatus unpack = UpdaterStatusOk;
    UpdaterStatus prepare = UpdaterStatusOk;
    UpdaterUpdateState update_state{};
    UpdaterCheckState check_state{UpdaterCheckResultNone, UpdaterCheckEventNone};
    std::string check_version, check_url, check_sha256, check_changelog;
    LocalTime local{};
    TimeSettings time_settings{};
    bool time_saved = true;
    WifiStatus wifi_status = WifiStatusOk;
    WifiStatus wifi_forget_status = WifiStatusOk;
    std::vector<WifiScanResult> scan;
    WifiInfo wifi_info{};
    WifiCredentials credentials{};
    WifiIpConfig ip_config{};
    // The display module's services: the loader's running application, the desktop, the canvas (whose
    // record the desktop's fake creates when canvas_appears) and the brightness control.
    std::string running_app = "Nolt";  // "" for none
    size_t running_priority = 10;
    bool desktop_queued = true;
    bool canvas_appears = true;
    bool canvas_result = true;
    std::string canvas_owner;
    uint32_t canvas_priority = 0;
    CanvasElementsArray canvas_elements{};  // the last shown; api_fakes_reset frees it
    BrightnessControlState brightness{};
    // The state publisher's transports by handle (a deleted one stays, with live false), and the
    // shared messages not yet freed.
    struct Transport {
        StatePublisherTransportClass transport_class;
        uint32_t frame_interval_ms;
        RateLimiterLimit limit;
        StatePublisherPublishCb cb;
        void* context;
        bool live;
        bool paused;
    };
    std::vector<Transport> transports;
    int messages_alive = 0;
};
extern ApiFakes api_fakes;

// Stand-ins for the records the modules open (the power record is the storage fixture's).
void api_fakes_create_records();
// Frees what the fakes hold and sets every answer back to its default.
void api_fakes_reset();
// A shared message with one reference (the publisher's, dropped after its callbacks).
SharedByteArray_t api_fakes_message(const std::string& bytes);
// Hands the message to the transport's callback as the publisher does, then drops the reference.
void api_fakes_publish(size_t handle, const std::string& bytes);
