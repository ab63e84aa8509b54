/*
 * Keeps one global struct as both script and logbook: a test fills in answers, the code under test
 * calls a service, and the replacement functions append a line to the call log and reply from the
 * struct. The `__wrap_` names follow the linker's `--wrap` convention, which sends calls of `foo`
 * to `__wrap_foo`. Several setters write back into the fields their getters read, so a stored
 * setting can be read again. Records have to be created before code opens them, and a reset
 * between tests restores the struct but leaves records registered. The publisher's messages are
 * really reference counted here, so leaks and surplus releases show up.
 */
#include "api_fakes.h"

#include <audio.h>
#include <canvas_app.h>
#include <desktop.h>
#include <input.h>
#include <loader.h>
#include <kelo_record.h>
#include <kelo_state.h>
#include <kelo_string.h>
#include <sl_info.h>
#include <state_publisher.h>
#include <updater.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>

ApiFakes api_fakes;

namespace {
// One dummy address serves for every record. That works because the fakes leave their service
// pointer unnamed and never look behind it.
int g_record;
}

// Names that already exist are skipped, so this can be called again and keeps records another
// fixture made. RECORD_CANVAS is left out on purpose: the desktop fake registers it when the
// canvas is to appear.
void api_fakes_create_records() {
    for (const char* name : {RECORD_AUDIO, RECORD_INPUT, RECORD_DEVICE_NAME, RECORD_BLE, SL_INFO_RECORD, RECORD_UPDATER,
                             RECORD_TIME, RECORD_WIFI, RECORD_LOADER, RECORD_DESKTOP, RECORD_BRIGHTNESS_CONTROL,
                             RECORD_STATE_PUBLISHER}) {
        if (!kelo_record_exists(name)) kelo_record_create(name, &g_record);
    }
}

void api_fakes_reset() {
    // Must come before the assignment, which overwrites the struct's hold on the elements. The
    // assignment also zeroes messages_alive and empties the transports, so messages should be
    // released and handles given up before a reset.
    canvas_elements_array_clear(&api_fakes.canvas_elements);
    api_fakes = ApiFakes{};
}

extern "C" {
void __wrap_audio_enable(Audio*) { api_fakes.calls.push_back("enable"); }
void __wrap_audio_disable(Audio*) { api_fakes.calls.push_back("disable"); }
bool __wrap_audio_play_file(Audio*, const char* path) {
    api_fakes.calls.push_back(std::string("play ") + path);
    return api_fakes.play_result;
}
void __wrap_audio_stop(Audio*) { api_fakes.calls.push_back("stop"); }
void __wrap_audio_set_volume(Audio*, float volume) {
    // Logged in thousandths as a whole number, which avoids float formatting in expectations: 0.5
    // becomes "volume 500".
    api_fakes.calls.push_back("volume " + std::to_string(std::lround(volume * 1000.0f)));
    api_fakes.volume = volume;
}
float __wrap_audio_get_volume(Audio*) { return api_fakes.volume; }

void __wrap_input_key_toggle(Input*, InputKey key) { api_fakes.calls.push_back(std::string("key ") + std::to_string(key)); }

void __wrap_device_name_get(DeviceName*, KeloString* name) { kelo_string_set_str(name, api_fakes.name.c_str()); }
// Only logs and answers; api_fakes.name stays as it was, so a later get still returns the name the
// test set.
DeviceNameError __wrap_device_name_set(DeviceName*, const char* name) {
    api_fakes.calls.push_back(std::string("name ") + name);
    return api_fakes.name_error;
}

// The state is written whatever the result, so ble_read = false still leaves api_fakes.ble in
// *out.
bool __wrap_ble_get_state(Ble*, BleState* out) {
    *out = api_fakes.ble;
    return api_fakes.ble_read;
}
bool __wrap_ble_start(Ble*) {
    api_fakes.calls.push_back("ble start");
    return api_fakes.ble_action;
}
bool __wrap_ble_stop(Ble*) {
    api_fakes.calls.push_back("ble stop");
    return api_fakes.ble_action;
}
bool __wrap_ble_forget(Ble*) {
    api_fakes.calls.push_back("ble forget");
    return api_fakes.ble_action;
}

// On success *value points into the map's own string and holds only until that entry changes or
// the fakes are reset. For an unknown key *value is left untouched.
SlInfoStatus __wrap_sl_info_get_value(SlInfo*, const char* key, const char** value) {
    auto at = api_fakes.sl_info.find(key);
    if (at == api_fakes.sl_info.end()) return SlInfoStatusNotFound;
    *value = at->second.c_str();
    return SlInfoStatusOk;
}
void __wrap_power_get_info(Power*, PowerInfo* info) { *info = api_fakes.power; }
// Defined, not wrapped: the updater's allowance rule asks for it, and the power service's own object
// would clash with the storage fixture's stand-in.
bool power_is_usb_connected(Power*) { return api_fakes.usb_connected; }
void __wrap_updater_get_settings(Updater*, UpdaterSettings* settings) {
    *settings = api_fakes.updater_settings;
    // Has to follow the whole-struct copy, which would otherwise put back the flag stored in
    // updater_settings.
    settings->autoupdate_enabled = api_fakes.autoupdate;
}
bool __wrap_updater_set_settings(Updater*, const UpdaterSettings* settings) {
    api_fakes.calls.push_back("updater settings");
    // A refused save is still logged, but the stored settings stay as they were.
    if (!api_fakes.updater_saved) return false;
    api_fakes.updater_settings = *settings;
    // The getter takes the flag from this separate field, so it must move along with the struct
    // for a saved value to be read back.
    api_fakes.autoupdate = settings->autoupdate_enabled;
    return true;
}
UpdaterStatus __wrap_updater_get_allowance_status(Updater*) { return api_fakes.allowance; }
UpdaterStatus __wrap_updater_check_for_update(Updater*) {
    api_fakes.calls.push_back("check");
    return api_fakes.check_status;
}
KeloState* __wrap_updater_get_update_state(Updater*) {
    // Allocated on the first call and kept for the whole process, so callers in all tests share
    // one pointer. It is set from update_state again on each call, which carries a test's new
    // value or a reset into it.
    static KeloState* state = kelo_state_alloc(sizeof(UpdaterUpdateState));
    kelo_state_set(state, &api_fakes.update_state);
    return state;
}
KeloState* __wrap_updater_get_check_state(Updater*) {
    static KeloState* state = kelo_state_alloc(sizeof(UpdaterCheckState));
    kelo_state_set(state, &api_fakes.check_state);
    return state;
}
void __wrap_updater_get_check_info(Updater*, UpdateCheckInfo* info) {
    // Null fields are skipped, so a caller can ask for just some of the strings.
    if (info->version) kelo_string_set_str(info->version, api_fakes.check_version.c_str());
    if (info->url) kelo_string_set_str(info->url, api_fakes.check_url.c_str());
    if (info->sha256) kelo_string_set_str(info->sha256, api_fakes.check_sha256.c_str());
    if (info->changelog) kelo_string_set_str(info->changelog, api_fakes.check_changelog.c_str());
}
UpdaterStatus __wrap_updater_session_start(Updater*) {
    api_fakes.calls.push_back("session start");
    return api_fakes.session;
}
void __wrap_updater_session_stop(Updater*) { api_fakes.calls.push_back("session stop"); }
void __wrap_updater_install_from_url(Updater*, const char* url, const char* sha256) {
    api_fakes.calls.push_back(std::string("install ") + url + " " + sha256);
}
void __wrap_updater_abort_download(Updater*) { api_fakes.calls.push_back("abort"); }
// Arguments are ignored and the string parameter is never written, so callers get nothing but the
// status.
UpdaterStatus __wrap_updater_unpack(Updater*, const char*, const char*, KeloString*, bool) {
    api_fakes.calls.push_back("unpack");
    return api_fakes.unpack;
}
UpdaterStatus __wrap_updater_installation_prepare(Updater*, const char*, bool) {
    api_fakes.calls.push_back("prepare");
    return api_fakes.prepare;
}
void __wrap_updater_installation_apply(Updater*, bool) { api_fakes.calls.push_back("apply"); }

LocalTime __wrap_time_get_local_time(Time*) { return api_fakes.local; }
void __wrap_time_get_settings(Time*, TimeSettings* settings) { *settings = api_fakes.time_settings; }
bool __wrap_time_set_settings(Time*, const TimeSettings* settings) {
    api_fakes.calls.push_back(std::string("zone ") + settings->timezone.name);
    // The new zone is kept only when saving is set to succeed; the attempt is logged either way.
    if (api_fakes.time_saved) api_fakes.time_settings = *settings;
    return api_fakes.time_saved;
}

// Copies at most max_count networks: with five in api_fakes.scan and a max_count of 3, *count is 3
// and the last two are dropped. Results and count are filled in even when wifi_status is an error.
WifiStatus __wrap_wifi_scan(Wifi*, WifiScanResult* results, size_t* count, uint8_t max_count) {
    api_fakes.calls.push_back("scan " + std::to_string(max_count));
    *count = std::min<size_t>(api_fakes.scan.size(), max_count);
    for (size_t i = 0; i < *count; i++) results[i] = api_fakes.scan[i];
    return api_fakes.wifi_status;
}
WifiStatus __wrap_wifi_connect(Wifi*, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    api_fakes.calls.push_back("connect");
    api_fakes.credentials = *credentials;
    api_fakes.ip_config = *ip_config;
    return api_fakes.wifi_status;
}
WifiStatus __wrap_wifi_disconnect(Wifi*) {
    api_fakes.calls.push_back("disconnect");
    return api_fakes.wifi_status;
}
// Has its own status, unlike the other Wi-Fi calls, which share wifi_status; a test can let
// disconnect succeed and forget fail.
WifiStatus __wrap_wifi_forget(Wifi*) {
    api_fakes.calls.push_back("forget");
    return api_fakes.wifi_forget_status;
}
WifiStatus __wrap_wifi_get_info(Wifi*, WifiInfo* info) {
    *info = api_fakes.wifi_info;
    return api_fakes.wifi_status;
}

bool __wrap_loader_get_application_name(Loader*, KeloString* name) {
    kelo_string_set_str(name, api_fakes.running_app.c_str());
    return !api_fakes.running_app.empty();
}
size_t __wrap_loader_get_priority(Loader*) { return api_fakes.running_priority; }
bool __wrap_desktop_replace_current_app(Desktop*, const char* name, const char* args) {
    // A null args is logged as '(null)' and an empty one as '', so expectations can tell them
    // apart.
    api_fakes.calls.push_back(std::string("desktop ") + name + " '" + (args ? args : "(null)") + "'");
    // Registers the canvas only if the request was accepted and the record is not there yet, since
    // it outlives a reset.
    if (api_fakes.desktop_queued && api_fakes.canvas_appears && !kelo_record_exists(RECORD_CANVAS)) {
        kelo_record_create(RECORD_CANVAS, &g_record);
    }
    return api_fakes.desktop_queued;
}
void __wrap_desktop_withdraw_request(Desktop*, const char* name) {
    api_fakes.calls.push_back(std::string("withdraw ") + name);
}
// Owner, priority and elements are stored even when canvas_result is false.
bool __wrap_canvas_show_elements(CanvasApp*, const char* app_id, uint32_t priority, const CanvasElementsArray* elements) {
    api_fakes.calls.push_back(std::string("show ") + app_id + " " + std::to_string(priority) + " " +
                              std::to_string(canvas_elements_array_size(elements)));
    api_fakes.canvas_owner = app_id;
    api_fakes.canvas_priority = priority;
    canvas_elements_array_copy(&api_fakes.canvas_elements, elements);
    return api_fakes.canvas_result;
}
// Leaves the stored owner and elements alone, so a test can still inspect what was last shown.
bool __wrap_canvas_delete_elements(CanvasApp*, const char* app_id) {
    api_fakes.calls.push_back(std::string("delete ") + (app_id ? app_id : "(all)"));
    return true;
}
KeloState* __wrap_brightness_control_get_state(BrightnessControl*) {
    static KeloState* state = kelo_state_alloc(sizeof(BrightnessControlState));
    kelo_state_set(state, &api_fakes.brightness);
    return state;
}
void __wrap_brightness_control_set_auto_brightness(BrightnessControl*) {
    api_fakes.calls.push_back("brightness auto");
    api_fakes.brightness.mode = BrightnessControlBrightnessModeAuto;
}
// Changes only the struct; the state object follows at the next
// __wrap_brightness_control_get_state.
void __wrap_brightness_control_set_manual_brightness(BrightnessControl*, int percent) {
    api_fakes.calls.push_back("brightness " + std::to_string(percent));
    api_fakes.brightness.mode = BrightnessControlBrightnessModeManual;
    api_fakes.brightness.brightness_setting = static_cast<uint8_t>(percent);
}

// Starts with one reference, which belongs to whoever created the message.
struct SharedByteArray {
    std::atomic<int> refs{1};
    std::string bytes;
};
SharedByteArray_t __wrap_shared_byte_array_acquire(SharedByteArray_t array) {
    array->refs++;
    return array;
}
void __wrap_shared_byte_array_release(SharedByteArray_t array) {
    // The decremented value is taken once from the atomic, so just one releaser sees zero and
    // deletes.
    int left = --array->refs;
    if (left < 0) std::abort();  // released once too often
    if (left == 0) {
        api_fakes.messages_alive--;
        delete array;
    }
}
const uint8_t* __wrap_shared_byte_array_get_data(SharedByteArray_t array) {
    return reinterpret_cast<const uint8_t*>(array->bytes.data());
}
size_t __wrap_shared_byte_array_get_size(SharedByteArray_t array) { return array->bytes.size(); }
StatePublisherTransportHandle __wrap_state_publisher_add_transport(StatePublisher*,
                                                                   StatePublisherTransportClass transport_class,
                                                                   uint32_t frame_interval_ms, RateLimiterLimit limit,
                                                                   StatePublisherPublishCb cb, void* context) {
    // The new transport starts live and not paused. Its handle is its index, the first being 0,
    // and entries are never erased, so older handles stay valid.
    api_fakes.transports.push_back({transport_class, frame_interval_ms, limit, cb, context, true, false});
    api_fakes.calls.push_back("add_transport");
    return static_cast<StatePublisherTransportHandle>(api_fakes.transports.size() - 1);
}
void __wrap_state_publisher_del_transport(StatePublisher*, StatePublisherTransportHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= api_fakes.transports.size()) std::abort();
    // Deleting a transport twice ends the test run at once.
    if (!api_fakes.transports[static_cast<size_t>(handle)].live) std::abort();
    api_fakes.transports[static_cast<size_t>(handle)].live = false;
    api_fakes.calls.push_back("del_transport");
}
void __wrap_state_publisher_set_paused(StatePublisher*, StatePublisherTransportHandle handle, bool paused) {
    if (handle < 0 || static_cast<size_t>(handle) >= api_fakes.transports.size()) std::abort();
    ApiFakes::Transport& transport = api_fakes.transports[static_cast<size_t>(handle)];
    if (!transport.live) std::abort();
    // Only real changes are logged; pausing a paused transport adds no line.
    if (transport.paused != paused) api_fakes.calls.push_back(paused ? "pause" : "resume");
    transport.paused = paused;
}
}

SharedByteArray_t api_fakes_message(const std::string& bytes) {
    auto* array = new SharedByteArray;
    array->bytes = bytes;
    api_fakes.messages_alive++;
    return array;
}

// An unknown handle throws from at() and a deleted one aborts. The paused flag is not consulted,
// so the callback runs for a paused transport too.
void api_fakes_publish(size_t handle, const std::string& bytes) {
    const ApiFakes::Transport& transport = api_fakes.transports.at(handle);
    if (!transport.live) std::abort();
    SharedByteArray_t array = api_fakes_message(bytes);
    transport.cb(array, transport.context);
    // Drops the creator's reference after the callback; a callback that keeps the message must
    // have acquired its own. If none did, messages_alive returns to its earlier value here.
    __wrap_shared_byte_array_release(array);
}
