// The state message on the wire: golden encodings of the records, each also decoded by Debian's protoc
// and by python3-protobuf over the same .proto files; long strings round-trip through nanopb's decoder.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <state_message.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_command.h"
#include "state_decode.h"
#include "test_temp_root.h"

namespace {

// A fixed time in milliseconds that needs more than 32 bits: 1734280000123 is 0x193cb24b27b, so a
// timestamp cut to 32 bits on its way to the wire would show in the expected bytes.
constexpr uint64_t kTimestamp = 1734280000123ull;
// Tag 09 is field 1 with the fixed64 wire type; the eight bytes after it are kTimestamp in
// little-endian order. The tests compare this text literally, so the two constants have to change
// together.
const char* const kHeartbeat = "09 7b b2 24 cb 93 01 00 00";

}  // namespace

// Takes the place of the clock through the linker's --wrap naming, so a message whose timestamp
// the test does not pass in still starts with kHeartbeat. C linkage keeps the symbol unmangled,
// and the definition sits between the two unnamed namespaces because names inside one have
// internal linkage.
extern "C" time_t __wrap_kelo_hal_rtc_get_timestamp_ms(void) { return (time_t)kTimestamp; }

namespace {

// Two lowercase digits per byte with single spaces between them and none at the ends: {0x09, 0x7b}
// gives "09 7b" and an empty array gives "". Expected strings must keep exactly this spacing.
std::string hex(const StateByteArray* array) {
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating NUL.
    char byte[4];
    for (size_t i = 0; i < state_byte_array_get_size(array); i++) {
        snprintf(byte, sizeof(byte), i ? " %02x" : "%02x", state_byte_array_get_data(array)[i]);
        out += byte;
    }
    return out;
}

std::string bytes_file(const StateByteArray* array, const std::string& name) {
    std::string path = test_temp_root() + "/" + name + ".bin";
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file is closed before a decoder opens the path. A second call with the same name
    // overwrites the first file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(state_byte_array_get_data(array)),
               static_cast<std::streamsize>(state_byte_array_get_size(array)));
    return path;
}

// Both decoders must print the same text for the bytes.
void expect_decodes_to(const StateByteArray* array, const std::string& name, const std::string& text) {
    std::string file = bytes_file(array, name);
    HostCommand protoc = state_protoc_decode_file(file);
    // EXPECT instead of ASSERT lets the Python decoder run and report even when protoc fails; the
    // decoder's own output is attached to explain a non-zero status.
    EXPECT_EQ(protoc.status, 0) << protoc.output;
    EXPECT_EQ(protoc.output, text) << "protoc";
    // The script and directory macros must expand to string literals, since they are joined to
    // their neighbours at compile time. The path follows the redirection unquoted, so name must
    // hold no spaces or shell characters.
    HostCommand python = host_command("/usr/bin/python3 " STATE_DECODE_SCRIPT " " STATE_PROTO_DIR " < " + file);
    EXPECT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(python.output, text) << "python3-protobuf";
}

// One message of the table: the updates it carries, its bytes and how it decodes.
struct Case {
    // Used both as the file name for the decoders and as the suffix of the gtest name, so it has
    // to be unique in the table and made of letters, digits and underscores.
    const char* name;
    std::function<void(TVK_State_StateUpdate&)> update;  // empty: a message without updates
    std::string hex;                                     // after the heartbeat's nine bytes
    std::string text;                                    // after the "timestamp" line
};

const std::vector<Case>& cases() {
    // A function-local static is built on the first call, so the table is ready when gtest asks
    // for the parameters, whatever the order of static initialisation.
    static const std::vector<Case> table = {
        {"heartbeat", nullptr, "", ""},
        {"brightness_automatic_dark",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_brightness_tag;
             u.state.brightness.which_setting = TVK_State_Brightness_automatic_tag;
             // Zero is the proto3 default and leaves no bytes. The chosen oneof member is still
             // written although it is empty: 0a 00 is automatic with length 0, which tells
             // automatic mode apart from no setting.
             u.state.brightness.actual_brightness = 0;
         },
         "12 04 1a 02 0a 00", "updates {\n  brightness {\n    automatic {\n    }\n  }\n}\n"},
        {"brightness_manual",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_brightness_tag;
             u.state.brightness.which_setting = TVK_State_Brightness_manual_tag;
             u.state.brightness.setting.manual.brightness = 100;
             // 255 does not fit the seven bits of one varint byte, so it becomes ff 01. Together
             // with its tag and the four bytes of manual that makes length 07 for brightness and,
             // with two more bytes around it, 09 for the update.
             u.state.brightness.actual_brightness = 255;
         },
         "12 09 1a 07 12 02 08 64 18 ff 01",
         "updates {\n  brightness {\n    manual {\n      brightness: 100\n    }\n    actual_brightness: 255\n  }\n}\n"},
        {"power_discharging",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_power_tag;
             u.state.power.which_state = TVK_State_Power_known_tag;
             TVK_State_PowerState& p = u.state.power.state.known;
             // The zero value of its enum, so neither the bytes nor the decoded text mention it;
             // the known block starts with tag 10, the charge percent.
             p.battery_status = TVK_State_BatteryStatus_DISCHARGING;
             p.battery_charge_percent = 50;
             p.battery_voltage_mv = 3700;
             // Signed fields are zigzag encoded: -120 becomes 2 * 120 - 1 = 239, which is ef 01 as
             // a varint. A plain int32 would take ten bytes for a negative number.
             p.battery_current_ma = -120;
             p.usb_voltage_mv = 5000;
         },
         "12 0f 12 0d 12 0b 10 32 18 f4 1c 20 ef 01 28 88 27",
         "updates {\n  power {\n    known {\n      battery_charge_percent: 50\n      battery_voltage_mv: 3700\n"
         "      battery_current_ma: -120\n      usb_voltage_mv: 5000\n    }\n  }\n}\n"},
        {"wifi_connected_ipv6",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_wifi_tag;
             u.state.wifi.which_wifi_state = TVK_State_Wifi_connected_tag;
             TVK_State_WifiStateConnected& c = u.state.wifi.wifi_state.connected;
             snprintf(c.ssid, sizeof(c.ssid), "desk");
             c.channel = 6;
             // Zigzag again: -40 becomes 79, the single byte 4f.
             c.rssi = -40;
             c.security = TVK_State_WifiSecurity_WPA2;
             // The address list is a fixed array with its own count, and the count decides what is
             // written. With 0 the message ends after the connected block.
             u.state.wifi.ip_addresses_count = 0;
         },
         "12 10 2a 0e 1a 0c 12 04 64 65 73 6b 20 06 28 4f 30 03",
         "updates {\n  wifi {\n    connected {\n      ssid: \"desk\"\n      channel: 6\n      rssi: -40\n"
         "      security: WPA2\n    }\n  }\n}\n"},
        {"wifi_connected_ipv4",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_wifi_tag;
             u.state.wifi.which_wifi_state = TVK_State_Wifi_connected_tag;
             // Without the count the filled-in entry would not be encoded. Protocol and method
             // hold zero values here, so the entry 22 24 carries just the three strings: 11 + 10 +
             // 15 = 36 bytes, or 0x24, tags and lengths included.
             u.state.wifi.ip_addresses_count = 1;
             TVK_State_IpAddress& a = u.state.wifi.ip_addresses[0];
             a.protocol = TVK_State_IpProtocol_IPV4;
             a.method = TVK_State_IpConfigurationMethod_DHCP;
             snprintf(a.address, sizeof(a.address), "10.0.2.15");
             snprintf(a.gateway, sizeof(a.gateway), "10.0.2.2");
             snprintf(a.netmask, sizeof(a.netmask), "255.255.255.0");
         },
         "12 2a 2a 28 1a 00 22 24 1a 09 31 30 2e 30 2e 32 2e 31 35 22 08 31 30 2e 30 2e 32 2e 32 2a 0d 32 35 35 "
         "2e 32 35 35 2e 32 35 35 2e 30",
         "updates {\n  wifi {\n    connected {\n    }\n    ip_addresses {\n      address: \"10.0.2.15\"\n"
         "      gateway: \"10.0.2.2\"\n      netmask: \"255.255.255.0\"\n    }\n  }\n}\n"},
        {"encoder_down",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_input_tag;
             u.state.input.which_event = TVK_Input_InputEvent_encoder_event_tag;
             // Zigzag turns -1 into 1, hence 08 01 for a step down.
             u.state.input.event.encoder_event.delta = -1;
         },
         "12 06 5a 04 1a 02 08 01", "updates {\n  input {\n    encoder_event {\n      delta: -1\n    }\n  }\n}\n"},
        {"ble_advertising",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_ble_tag;
             u.state.ble.status = TVK_State_Ble_ServiceStatus_ADVERTISING;
             // nanopb writes an optional field according to its has_ flag and not its content, so
             // the flag must be kept in step with the string.
             u.state.ble.has_remote_address = false;
         },
         "12 04 6a 02 08 03", "updates {\n  ble {\n    status: ADVERTISING\n  }\n}\n"},
        {"ble_connected",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_ble_tag;
             u.state.ble.status = TVK_State_Ble_ServiceStatus_CONNECTED;
             // Set along with the text below, or the address would be dropped. Its 17 characters
             // give the length byte 11 in the expected hex.
             u.state.ble.has_remote_address = true;
             snprintf(u.state.ble.remote_address, sizeof(u.state.ble.remote_address), "AA:BB:CC:DD:EE:FF");
         },
         "12 17 6a 15 08 05 12 11 41 41 3a 42 42 3a 43 43 3a 44 44 3a 45 45 3a 46 46",
         "updates {\n  ble {\n    status: CONNECTED\n    remote_address: \"AA:BB:CC:DD:EE:FF\"\n  }\n}\n"},
        {"matter_never_commissioned",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_matter_tag;
             u.state.matter.fabric_count = 0;
             // With no state and a count of 0 the matter record has no content, yet 4a 00 is still
             // sent, so a reader can tell an empty matter update from none.
             u.state.matter.has_state = false;
         },
         "12 02 4a 00", "updates {\n  matter {\n  }\n}\n"},
        {"auto_update_window",
         [](TVK_State_StateUpdate& u) {
             u.which_state = TVK_State_StateUpdate_auto_update_state_tag;
             u.state.auto_update_state.enabled = true;
             u.state.auto_update_state.has_interval = true;
             // A window that starts at 0 loses its start on the wire: the interval holds just 10
             // f0 01, which is end = 240. Readers have to take a missing start as 0.
             u.state.auto_update_state.interval.start = 0;
             u.state.auto_update_state.interval.end = 240;
         },
         "12 09 72 07 08 01 12 03 10 f0 01",
         "updates {\n  auto_update_state {\n    enabled: true\n    interval {\n      end: 240\n    }\n  }\n}\n"},
    };
    return table;
}

class StateMessageGolden : public testing::TestWithParam<Case> {};

// Runs one table row through the encoder and compares twice: the exact bytes, then the text from
// both decoders. A wrong expectation in one of the two therefore does not go unnoticed.
TEST_P(StateMessageGolden, EncodesAndDecodes) {
    const Case& c = GetParam();
    TVK_State_StateUpdate update = TVK_State_StateUpdate_init_zero;
    const TVK_State_StateUpdate* items[] = {&update};
    // An empty update function gives a count of 0, so the zeroed record behind items is not sent
    // and the heartbeat row stays at nine bytes.
    StateMessageUpdates updates = {items, c.update ? 1u : 0u};
    // The record is filled through the pointer already stored in items, which works because
    // encoding starts later. The updates field is a nanopb callback that runs during the encode,
    // so update, items and updates have to stay in scope until then.
    if (c.update) c.update(update);
    TVK_State_State state = TVK_State_State_init_zero;
    state.timestamp = kTimestamp;
    state_message_set_updates(&state, &updates);

    StateByteArray* array = state_byte_array_alloc();
    ASSERT_TRUE(state_message_encode(array, &state));
    // The separating space is added just for rows with bytes of their own, since hex() puts none
    // at the end.
    EXPECT_EQ(hex(array), c.hex.empty() ? std::string(kHeartbeat) : std::string(kHeartbeat) + " " + c.hex);
    expect_decodes_to(array, c.name, "timestamp: 1734280000123\n" + c.text);
    state_byte_array_free(array);
}

INSTANTIATE_TEST_SUITE_P(Records, StateMessageGolden, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StateMessage, ErrorMessageIsTheHeartbeatWithAnEmptyError) {
    StateByteArray* array = state_byte_array_alloc();
    // Leftover content to prove that serialising an error replaces what the array held: the
    // expected bytes start with 09, not with 01 02 03.
    const uint8_t stale[] = {1, 2, 3};
    state_byte_array_append(array, stale, sizeof(stale));
    ASSERT_TRUE(
        state_publisher_serialize_error_message(array, TVK_Error_Severity_FATAL, TVK_Error_Cause_RESOURCE_LIMIT));
    // Both enum values are zero here, so the error has length 0, but its tag 1a is still sent and
    // marks the message as an error.
    EXPECT_EQ(hex(array), std::string(kHeartbeat) + " 1a 00");
    expect_decodes_to(array, "error_fatal", "timestamp: 1734280000123\nerror {\n}\n");

    ASSERT_TRUE(
        state_publisher_serialize_error_message(array, TVK_Error_Severity_WARNING, TVK_Error_Cause_RESOURCE_LIMIT));
    // The same array is used again without a reset by the test. Severity WARNING appears as field
    // 2 with value 2, while the cause is still the zero value and is left out.
    EXPECT_EQ(hex(array), std::string(kHeartbeat) + " 1a 02 10 02");
    state_byte_array_free(array);
}

// Allocated fields go through the callbacks; an empty one is left out as proto3 does.
TEST(StateMessage, FrameAndJsonBytesAreWrittenByTheirCallbacks) {
    const uint8_t pixels[] = {0x81, 0x10, 0x20, 0x30};
    StateMessageBytes frame_data = {pixels, sizeof(pixels)};
    const char json[] = "{\"a\":1}";
    // sizeof counts the terminating NUL, which must not reach the wire; subtracting it leaves the
    // 7 bytes seen as length 07.
    StateMessageBytes json_data = {reinterpret_cast<const uint8_t*>(json), sizeof(json) - 1};
    StateMessageBytes no_data = {nullptr, 0};

    TVK_State_StateUpdate frame = TVK_State_StateUpdate_init_zero;
    frame.which_state = TVK_State_StateUpdate_frame_tag;
    frame.state.frame.screen = TVK_Frame_Screen_BACK;
    frame.state.frame.width = 160;
    frame.state.frame.height = 80;
    frame.state.frame.encoding = TVK_Frame_Encoding_RUN_LENGTH;
    frame.state.frame.pixel_format = TVK_Frame_PixelFormat_L4;
    state_message_set_bytes(&frame.state.frame.data, &frame_data);
    TVK_State_StateUpdate timer = TVK_State_StateUpdate_init_zero;
    timer.which_state = TVK_State_StateUpdate_timer_tag;
    // A proto3 submessage is written by nanopb when its has_ flag is set; without it the json data
    // below would be skipped.
    timer.state.timer.has_json = true;
    state_message_set_bytes(&timer.state.timer.json.data, &json_data);
    TVK_State_StateUpdate empty_frame = TVK_State_StateUpdate_init_zero;
    empty_frame.which_state = TVK_State_StateUpdate_frame_tag;
    state_message_set_bytes(&empty_frame.state.frame.data, &no_data);

    const TVK_State_StateUpdate* items[] = {&frame, &timer, &empty_frame};
    StateMessageUpdates updates = {items, 3};
    TVK_State_State state = TVK_State_State_init_zero;
    state.timestamp = kTimestamp;
    state_message_set_updates(&state, &updates);
    StateByteArray* array = state_byte_array_alloc();
    ASSERT_TRUE(state_message_encode(array, &state));
    // Frame: 160 becomes a0 01, 80 becomes 50, and the four pixel bytes follow 32 04, giving 0x11
    // bytes inside tag 52. The timer nests json in 62 0b 0a 09, and the empty frame shrinks to 52
    // 00. The order is that of items.
    EXPECT_EQ(hex(array), std::string(kHeartbeat) + " 12 13 52 11 08 01 10 a0 01 18 50 20 01 28 02 32 04 81 10 20 30"
                                                    " 12 0d 62 0b 0a 09 12 07 7b 22 61 22 3a 31 7d"
                                                    " 12 02 52 00");
    state_byte_array_free(array);
}

// The longest texts the records hold come back whole through nanopb's own decoder.
TEST(StateMessage, LongestStringsRoundTrip) {
    const std::string name(63, 'n');
    const std::string gateway = "fe80:0000:0000:0000:0000:0000:0000:0001";
    // Guards the literal itself: eight groups of four digits and seven colons make 39 characters,
    // the longest plain IPv6 text.
    ASSERT_EQ(gateway.size(), 39u);
    TVK_State_StateUpdate named = TVK_State_StateUpdate_init_zero;
    named.which_state = TVK_State_StateUpdate_device_name_tag;
    // snprintf would cut a name that does not fit the field, and the comparisons below would then
    // fail on the missing characters.
    snprintf(named.state.device_name.name, sizeof(named.state.device_name.name), "%s", name.c_str());
    TVK_State_StateUpdate wifi = TVK_State_StateUpdate_init_zero;
    wifi.which_state = TVK_State_StateUpdate_wifi_tag;
    wifi.state.wifi.which_wifi_state = TVK_State_Wifi_disconnected_tag;
    wifi.state.wifi.ip_addresses_count = 1;
    snprintf(wifi.state.wifi.ip_addresses[0].gateway, sizeof(wifi.state.wifi.ip_addresses[0].gateway), "%s",
             gateway.c_str());
    const TVK_State_StateUpdate* items[] = {&named, &wifi};
    StateMessageUpdates updates = {items, 2};
    TVK_State_State state = TVK_State_State_init_zero;
    state.timestamp = kTimestamp;
    state_message_set_updates(&state, &updates);
    StateByteArray* array = state_byte_array_alloc();
    ASSERT_TRUE(state_message_encode(array, &state));
    expect_decodes_to(array, "longest_strings",
                      "timestamp: 1734280000123\nupdates {\n  device_name {\n    name: \"" + name +
                          "\"\n  }\n}\nupdates {\n  wifi {\n    disconnected {\n    }\n    ip_addresses {\n"
                          "      gateway: \"" +
                          gateway + "\"\n    }\n  }\n}\n");

    // Decoding the updates one by one, as a client of this library would.
    std::vector<TVK_State_StateUpdate> decoded;
    TVK_State_State back = TVK_State_State_init_zero;
    // nanopb calls this once per update, with the stream limited to that submessage. The lambda
    // captures nothing so that it converts to a plain function pointer; the vector therefore
    // travels through arg.
    back.updates.funcs.decode = [](pb_istream_t* stream, const pb_field_t*, void** arg) {
        TVK_State_StateUpdate update = TVK_State_StateUpdate_init_zero;
        // Returning false makes the outer pb_decode fail as well, so a broken update ends the test
        // at its ASSERT.
        if (!pb_decode(stream, TVK_State_StateUpdate_fields, &update)) return false;
        static_cast<std::vector<TVK_State_StateUpdate>*>(*arg)->push_back(update);
        return true;
    };
    back.updates.arg = &decoded;
    pb_istream_t in = pb_istream_from_buffer(state_byte_array_get_data(array), state_byte_array_get_size(array));
    ASSERT_TRUE(pb_decode(&in, TVK_State_State_fields, &back));
    EXPECT_EQ(back.timestamp, kTimestamp);
    // Stops here on a wrong count, before the two lines below index into the vector.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].state.device_name.name, name);
    EXPECT_EQ(decoded[1].state.wifi.ip_addresses[0].gateway, gateway);
    state_byte_array_free(array);
}

TEST(StateByteArray, GrowsAcrossManyAppends) {
    StateByteArray* array = state_byte_array_alloc();
    std::vector<uint8_t> expected;
    for (int i = 0; i < 1000; i++) {
        uint8_t chunk[7];
        // Neighbouring chunks differ, for example 2 to 8 after 1 to 7, and values wrap past 255,
        // so a lost or misplaced chunk in the 7000 bytes changes the comparison.
        for (size_t k = 0; k < sizeof(chunk); k++) chunk[k] = static_cast<uint8_t>(i + k);
        state_byte_array_append(array, chunk, sizeof(chunk));
        expected.insert(expected.end(), chunk, chunk + sizeof(chunk));
    }
    // Must hold before std::equal, which reads as many bytes from the array as expected holds.
    ASSERT_EQ(state_byte_array_get_size(array), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), state_byte_array_get_data(array)));
    state_byte_array_reset(array);
    EXPECT_EQ(state_byte_array_get_size(array), 0u);
    state_byte_array_free(array);
}

}  // namespace
