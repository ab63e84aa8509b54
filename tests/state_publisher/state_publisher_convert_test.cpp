// What each source's change becomes on the wire: the publisher's conversion, encoded in a State and
// decoded by Debian's protoc over proto/.
#include <gtest/gtest.h>
#include <state_publisher_i.h>

#include <fstream>
#include <functional>
#include <string>

#include "host_command.h"
#include "state_decode.h"
#include "test_temp_root.h"

namespace {

// The decoded text of a State holding the update (NULL: "ignored", no update at all).
std::string decoded(SharedUpdate* update, const std::string& name) {
    // A converter returns null for a change that is not published, and the tables spell that as
    // "ignored".
    if (!update) return "ignored";
    const TVK_State_StateUpdate* records[] = {shared_update_get_record(update)};
    StateMessageUpdates updates = {records, 1};
    // The timestamp stays 0, which proto3 leaves out, so the decoded text starts directly with
    // "updates".
    TVK_State_State state = TVK_State_State_init_zero;
    state_message_set_updates(&state, &updates);
    StateByteArray* array = state_byte_array_alloc();
    EXPECT_TRUE(state_message_encode(array, &state));
    std::string file = name;
    for (char& ch : file) {
        // Case names are written for people, such as "wpa3 transition"; the file becomes
        // wpa3_transition.bin, with no space in its name.
        if (ch == ' ') ch = '_';
    }
    std::string path = test_temp_root() + "/" + file + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(state_byte_array_get_data(array)),
               static_cast<std::streamsize>(state_byte_array_get_size(array)));
    state_byte_array_free(array);
    // Drops the reference that the converter returned. This has to come after the encode, which
    // reads the record through the pointer in records.
    shared_update_release(update);
    HostCommand protoc = state_protoc_decode_file(path);
    EXPECT_EQ(protoc.status, 0) << protoc.output;
    // One line per field, without the outer "updates {" block's indentation.
    std::string out;
    size_t start = 0;
    // Joins the trimmed lines with single spaces: "updates {", "  timezone {", "  }", "}" become
    // "updates { timezone { } }". Spaces inside a line are kept, so a value such as "Desk 1"
    // survives.
    while (start < protoc.output.size()) {
        size_t end = protoc.output.find('\n', start);
        std::string line = protoc.output.substr(start, end - start);
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) out += (out.empty() ? "" : " ") + line.substr(first);
        // A last line without a newline gives npos; substr has already clamped its length, and
        // start jumps to the end to stop the loop instead of wrapping round to 0.
        start = end == std::string::npos ? protoc.output.size() : end + 1;
    }
    return out;
}

// One row: a name for the file and failure message, the conversion to run and the flattened text.
// It sits in an unnamed namespace, so it does not clash with the Case of other tests.
struct Case {
    const char* name;
    // Deferred, so the update is created when check() reaches the row and is handed straight to
    // decoded(), which releases it.
    std::function<SharedUpdate*()> convert;
    // Not owned. Rows may point into a temporary string through c_str(), which lives until the
    // full check() call ends, so a table must not be stored and used later.
    const char* text;
};

void check(const std::vector<Case>& cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    for (const Case& c : cases) EXPECT_EQ(decoded(c.convert(), c.name), c.text) << c.name;
}

// Builds the same "desk" network for every row, so rows differ just in the arguments. The
// defaults, IPv6 with dynamic management, produce no ip_addresses block.
WifiInfo wifi(WifiState state, WifiSecurityMode security, WifiIpType ip_type = WifiIpTypeV6,
              WifiIpManagement mgmt = WifiIpManagementDynamic) {
    WifiInfo info = {};
    snprintf(info.ssid, sizeof(info.ssid), "desk");
    const uint8_t bssid[6] = {0x02, 0x91, 0x70, 0x00, 0x00, 0x01};
    memcpy(info.bssid, bssid, sizeof(bssid));
    info.rssi = -40;
    info.channel = 6;
    info.security_mode = security;
    info.state = state;
    info.ip_config.type = ip_type;
    info.ip_config.mgmt = mgmt;
    // Filled in even for IPv6, so those rows prove that the type, and not the presence of an
    // address, decides whether ip_addresses is sent.
    info.ip_config.ip4 = {{{10, 0, 2, 15}}, {{10, 0, 2, 2}}, {{255, 255, 255, 0}}};
    return info;
}

// Unknown and disconnected drop the network details although the source still holds them.
// Connecting, disconnecting and reconnecting share the connected record and differ in its status,
// which is missing for a plain connection because that is the zero value. An unsupported security
// mode leaves the security field out.
TEST(StatePublisherConvert, Wifi) {
    const std::string connected = "updates { wifi { connected { ssid: \"desk\" bssid: \"02:91:70:00:00:01\" channel: 6 "
                                  "rssi: -40 security: ";
    // Two steps: the outer lambda takes the info and the returned one keeps its own copy, so the
    // pointer given to the converter is still valid when check() calls it.
    auto convert = [](WifiInfo info) { return [info] { return state_publisher_convert_wifi(&info); }; };
    check({
        {"unknown", convert(wifi(WifiStateUnknown, WifiSecurityModeWpa2)), "updates { wifi { unknown { } } }"},
        {"disconnected", convert(wifi(WifiStateDisconnected, WifiSecurityModeWpa2)),
         "updates { wifi { disconnected { } } }"},
        {"open", convert(wifi(WifiStateConnected, WifiSecurityModeOpen)), (connected + "OPEN } } }").c_str()},
        {"wpa", convert(wifi(WifiStateConnecting, WifiSecurityModeWpa)),
         "updates { wifi { connected { status: CONNECTING ssid: \"desk\" bssid: \"02:91:70:00:00:01\" channel: 6 "
         "rssi: -40 security: WPA } } }"},
        {"wep", convert(wifi(WifiStateConnected, WifiSecurityModeWep)), (connected + "WEP } } }").c_str()},
        {"mixed", convert(wifi(WifiStateConnected, WifiSecurityModeWpaWpa2Mixed)),
         (connected + "WPA_WPA2 } } }").c_str()},
        {"wpa3", convert(wifi(WifiStateConnected, WifiSecurityModeWpa3)), (connected + "WPA3 } } }").c_str()},
        {"wpa3 transition", convert(wifi(WifiStateConnected, WifiSecurityModeWpa3Transition)),
         (connected + "WPA2_WPA3 } } }").c_str()},
        {"unsupported", convert(wifi(WifiStateConnected, WifiSecurityModeUnsupported)),
         "updates { wifi { connected { ssid: \"desk\" bssid: \"02:91:70:00:00:01\" channel: 6 rssi: -40 } } }"},
        {"disconnecting ipv4 dhcp", convert(wifi(WifiStateDisconnecting, WifiSecurityModeWpa2, WifiIpTypeV4)),
         "updates { wifi { connected { status: DISCONNECTING ssid: \"desk\" bssid: \"02:91:70:00:00:01\" channel: 6 "
         "rssi: -40 security: WPA2 } ip_addresses { address: \"10.0.2.15\" gateway: \"10.0.2.2\" netmask: "
         "\"255.255.255.0\" } } }"},
        {"reconnecting ipv4 static",
         convert(wifi(WifiStateReconnecting, WifiSecurityModeWpa2, WifiIpTypeV4, WifiIpManagementStatic)),
         "updates { wifi { connected { status: RECONNECTING ssid: \"desk\" bssid: \"02:91:70:00:00:01\" channel: 6 "
         "rssi: -40 security: WPA2 } ip_addresses { method: STATIC address: \"10.0.2.15\" gateway: \"10.0.2.2\" "
         "netmask: \"255.255.255.0\" } } }"},
    });
}

// Three states come from two flags. Discharging is the zero value of the status and so is missing
// from its row.
TEST(StatePublisherConvert, Power) {
    // Full is a terminated charge with USB present, when the charger no longer charges.
    auto convert = [](bool charging, bool full) {
        return [=] {
            PowerInfo info = {};
            info.is_charging = charging;
            info.is_full_charged = full;
            info.charge = 87;
            // In the charged row the current is negative, as charging is false, yet CHARGED is
            // expected: the full flag decides the status, not the sign of the current.
            info.current_battery = charging ? 350 : -120;
            // Chosen to tell truncation from rounding: 3999.9 has to become 3999, not 4000, and
            // 5123.7 on USB has to become 5123.
            info.voltage_battery = 3999.9f;
            // With neither charging nor full the USB voltage is 0, which leaves usb_voltage_mv out
            // of the text.
            info.voltage_usb = charging || full ? 5123.7f : 0.0f;
            return state_publisher_convert_power(&info);
        };
    };
    check({
        {"charged", convert(false, true),
         "updates { power { known { battery_status: CHARGED battery_charge_percent: 87 battery_voltage_mv: 3999 "
         "battery_current_ma: -120 usb_voltage_mv: 5123 } } }"},
        {"charging", convert(true, false),
         "updates { power { known { battery_status: CHARGING battery_charge_percent: 87 battery_voltage_mv: 3999 "
         "battery_current_ma: 350 usb_voltage_mv: 5123 } } }"},
        {"discharging", convert(false, false),
         "updates { power { known { battery_charge_percent: 87 battery_voltage_mv: 3999 battery_current_ma: -120 } } "
         "}"},
    });
}

// Holds event and action still and varies the status. Ok is the zero value and leaves no field;
// 10, 12 and 13 have names of their own on the wire, while 11 and 14 both arrive as
// UNKNOWN_FAILURE.
TEST(StatePublisherConvert, UpdateStatus) {
    auto convert = [](uint8_t status) {
        // status is copied into the closure, since the parameter is gone by the time check() runs
        // it.
        return [=] {
            UpdaterUpdateState state = {};
            state.event = UpdaterUpdateEventActionDone;
            state.action = UpdaterUpdateActionInstallationPrepare;
            state.status = status;
            return state_publisher_convert_update_state(&state);
        };
    };
    const std::string head = "updates { update_state { event: ACTION_DONE action: INSTALLATION_PREPARE ";
    check({
        {"ok", convert(UpdaterStatusOk),
         "updates { update_state { event: ACTION_DONE action: INSTALLATION_PREPARE } }"},
        {"10", convert(10), (head + "status: INSTALLATION_PREPARE_MANIFEST_INVALID } }").c_str()},
        {"11 security mismatch", convert(11), (head + "status: UNKNOWN_FAILURE } }").c_str()},
        {"12", convert(12), (head + "status: INSTALLATION_PREPARE_SESSION_CONFIG_SETUP_FAILURE } }").c_str()},
        {"13", convert(13), (head + "status: INSTALLATION_PREPARE_POINTER_SETUP_FAILURE } }").c_str()},
        {"14", convert(14), (head + "status: UNKNOWN_FAILURE } }").c_str()},
    });
}

// The rules for keys: up and down become encoder steps of 1 and -1 on press; ok, back and start
// report press and release; the switch positions report on press. Short, long and repeat events,
// other releases, and left and right yield no update.
TEST(StatePublisherConvert, Input) {
    auto convert = [](InputKey key, InputType type) {
        return [=] {
            // The last two members, 0 and 7, have no counterpart in the expected text.
            InputEvent event = {static_cast<uint8_t>(key), static_cast<uint8_t>(type), 0, 7};
            return state_publisher_convert_input(&event);
        };
    };
    // Zero values explain the bare blocks: ok with press gives an empty button_event and nolt an
    // empty switch_event. Their absence means those values, not missing data.
    check({
        {"up", convert(InputKeyUp, InputTypePress), "updates { input { encoder_event { delta: 1 } } }"},
        {"down", convert(InputKeyDown, InputTypePress), "updates { input { encoder_event { delta: -1 } } }"},
        {"up release", convert(InputKeyUp, InputTypeRelease), "ignored"},
        {"ok press", convert(InputKeyOk, InputTypePress), "updates { input { button_event { } } }"},
        {"ok release", convert(InputKeyOk, InputTypeRelease), "updates { input { button_event { action: RELEASE } } }"},
        {"back press", convert(InputKeyBack, InputTypePress), "updates { input { button_event { button: BACK } } }"},
        {"start release", convert(InputKeyStart, InputTypeRelease),
         "updates { input { button_event { button: START action: RELEASE } } }"},
        {"ok short", convert(InputKeyOk, InputTypeShort), "ignored"},
        {"start long", convert(InputKeyStart, InputTypeLong), "ignored"},
        {"back repeat", convert(InputKeyBack, InputTypeRepeat), "ignored"},
        {"nolt", convert(InputKeyNolt, InputTypePress), "updates { input { switch_event { } } }"},
        {"custom", convert(InputKeyCustom, InputTypePress), "updates { input { switch_event { position: CUSTOM } } }"},
        {"off", convert(InputKeyOff, InputTypePress), "updates { input { switch_event { position: OFF } } }"},
        {"apps", convert(InputKeyApps, InputTypePress), "updates { input { switch_event { position: APPS } } }"},
        {"settings", convert(InputKeySettings, InputTypePress),
         "updates { input { switch_event { position: SETTINGS } } }"},
        {"switch release", convert(InputKeyApps, InputTypeRelease), "ignored"},
        {"left", convert(InputKeyLeft, InputTypePress), "ignored"},
        {"right", convert(InputKeyRight, InputTypePress), "ignored"},
    });
}

// Offsets are in minutes and may be no whole hour: -210 is three and a half hours behind UTC and
// 345 is 5:45 ahead. For Universal the offset is 0 and so left out, while name and abbreviation
// stay.
TEST(StatePublisherConvert, Timezone) {
    auto convert = [](const char* name) {
        return [=] {
            // Stays zeroed when name is null, which stands for a zone that was not found; the
            // update is then still sent, with an empty timezone.
            utz_zone_t zone = {};
            if (name) {
                EXPECT_TRUE(utz_get_zone_by_name(name, &zone)) << name;
            }
            // The date matters, since abbreviation and offset depend on daylight saving: in
            // January St. John's is on NST at -210, in summer it would be on NDT at -150.
            DateTime winter = datetime_timestamp_to_datetime(1800000000);  // 2027-01-15
            return state_publisher_convert_timezone(&zone, &winter);
        };
    };
    check({
        {"st johns", convert("America/St_Johns"),
         "updates { timezone { name: \"America/St_Johns\" offset: -210 abbr: \"NST\" } }"},
        {"kathmandu", convert("Asia/Kathmandu"),
         "updates { timezone { name: \"Asia/Kathmandu\" offset: 345 abbr: \"+0545\" } }"},
        {"utc", convert("Universal"), "updates { timezone { name: \"Universal\" abbr: \"UTC\" } }"},
        {"unknown zone", convert(nullptr), "updates { timezone { } }"},
    });
}

TEST(StatePublisherConvert, OtherSources) {
    // Volume turns a fraction into a percentage and rounds: 0.455 is 45.5 percent and becomes 46,
    // where truncation, as used for the voltages, would give 45.
    check({
        {"brightness auto",
         [] {
             // 60 arrives as actual_brightness; the 30 does not appear in automatic mode.
             BrightnessControlState s = {BrightnessControlBrightnessModeAuto, 60, 30};
             return state_publisher_convert_brightness(&s);
         },
         "updates { brightness { automatic { } actual_brightness: 60 } }"},
        {"volume", [] { return state_publisher_convert_audio(0.455f); }, "updates { audio_volume { volume: 46 } }"},
        {"matter never",
         [] {
             // A commissioning that never started leaves out the whole state block, not just its
             // status, and with a fabric count of 0 the record is empty.
             MatterCommissionedFabrics f = {0, MatterCommissioningStatusNeverStarted, 0};
             return state_publisher_convert_matter(&f);
         },
         "updates { matter { } }"},
        {"matter done",
         [] {
             // The timestamp is in milliseconds and passes through unchanged; it needs more than
             // 32 bits.
             MatterCommissionedFabrics f = {2, MatterCommissioningStatusComplete, 1800000000123};
             return state_publisher_convert_matter(&f);
         },
         "updates { matter { fabric_count: 2 state { status: COMPLETED_SUCCESSFULLY timestamp: 1800000000123 } } }"},
        {"check available",
         [] {
             // An available result is the row that carries a version. The two below pass null for
             // it and get unavailable with a reason instead.
             UpdaterCheckState s = {UpdaterCheckResultAvailable, UpdaterCheckEventStop};
             return state_publisher_convert_update_check(&s, "r42");
         },
         "updates { update_check { available { version: \"r42\" } } }"},
        {"check failure",
         [] {
             UpdaterCheckState s = {UpdaterCheckResultFailure, UpdaterCheckEventStop};
             return state_publisher_convert_update_check(&s, nullptr);
         },
         "updates { update_check { unavailable { reason: FAILURE } } }"},
        {"check idle",
         [] {
             // No result and no event reads as IDLE, which keeps "nothing checked yet" apart from
             // a check that failed.
             UpdaterCheckState s = {UpdaterCheckResultNone, UpdaterCheckEventNone};
             return state_publisher_convert_update_check(&s, nullptr);
         },
         "updates { update_check { unavailable { reason: IDLE } } }"},
        {"autoupdate off keeps the window",
         [] {
             // Everything not set below is zero, so enabled is off and missing from the text. The
             // window is still sent, with end 300 and the start of 0 left out, so a client can
             // show it while updates are off.
             UpdaterSettings s = {};
             s.autoupdate_interval_start = 0;
             s.autoupdate_interval_end = 300;
             return state_publisher_convert_autoupdate(&s);
         },
         "updates { auto_update_state { interval { end: 300 } } }"},
        {"ble connected",
         [] {
             BleState s = {BleServiceStatusConnected, "AA:BB:CC:DD:EE:FF"};
             return state_publisher_convert_ble(&s);
         },
         "updates { ble { status: CONNECTED remote_address: \"AA:BB:CC:DD:EE:FF\" } }"},
        {"ble ready hides the address",
         [] {
             // The source still holds an address here, as in the connected row above, but the
             // status decides: READY is sent without remote_address.
             BleState s = {BleServiceStatusReady, "AA:BB:CC:DD:EE:FF"};
             return state_publisher_convert_ble(&s);
         },
         "updates { ble { status: READY } }"},
        {"timer", [] { return state_publisher_convert_timer("{\"a\":1}"); },
         "updates { timer { json { data: \"{\\\"a\\\":1}\" } } }"},
        {"device name", [] { return state_publisher_convert_device_name("Desk 1"); },
         "updates { device_name { name: \"Desk 1\" } }"},
    });
}

}  // namespace
