// The device modules of the HTTP API (audio, BLE, input, name, status, time, Wi-Fi) on the real route
// tables, with connections that have no socket and the services they call replaced at link time by
// fakes that record each call and answer what the case sets. The clock is the board's RTC.
#include <api_audio.h>
#include <api_input.h>
#include <api_name.h>
#include <api_status.h>
#include <api_wifi.h>
#include <audio.h>
#include <ble.h>
#include <cjson/cJSON.h>
#include <datetime.h>
#include <device_name.h>
#include <gtest/gtest.h>
#include <http_api_root.h>
#include <input.h>
#include <kelo_hal_rtc.h>
#include <kelo_record.h>
#include <power.h>
#include <sl_info.h>
#include <time_service.h>
#include <updater.h>
#include <usb_network.h>
#include <web_server.h>
#include <wifi.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "root_api_client.h"
#include "storage_fixture.h"

// The linker's --wrap option sends calls of usb_network_is_dhcp_addr here, so the name must keep C
// linkage. The answer is false for any address, so no peer in these tests counts as one that the
// USB network gave an address.
extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

// A reference, not a copy: assigning ApiFakes{} to it resets the very object that the fakes read
// and write.
ApiFakes& g = api_fakes;

// Flattens the recorded calls into one line, so a case can state its calls and their order as one
// text: {"disconnect", "forget"} gives "disconnect forget". An empty record gives "", which is how
// a table row says that no service was called.
std::string joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& call : calls) out += (out.empty() ? "" : " ") + call;
    return out;
}

// Only the address of this variable matters: it is what the USB network's record and, at the end
// of the Wi-Fi test, the Wi-Fi record hold.
int g_record;

// The body's member as compact JSON text ("" when the body or the member is no JSON).
std::string member(const std::string& body, const char* name) {
    cJSON* root = cJSON_Parse(body.c_str());
    // Null for a member that is absent, and also when the body is no object; the name must match
    // in case.
    cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root, name) : nullptr;
    // Strings keep their quotes, so a present but empty text gives two quote characters while an
    // absent member gives "". Objects stay JSON, so a result can be passed to member again to
    // reach a nested value.
    char* text = item ? cJSON_PrintUnformatted(item) : nullptr;
    std::string out = text ? text : "";
    // The text is already copied into the result. The tree is freed in any case, as cJSON_Delete
    // does nothing with null.
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// Every test in one process run: the records of the services are stand-ins that only the fakes see.
bool run(const std::function<void(RootRoutes&)>& body) {
    // Each call makes a new card in the normal layout, so files written by one test are not there
    // for the next.
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    return storage_fixture::run(card, [&](Storage*) {
        kelo_record_create(RECORD_USB_NETWORK, &g_record);
        api_fakes_create_records();
        // Brings every fake back to its defaults. Tests leave failures switched on, such as
        // time_saved or wifi_forget_status, and without the reset these would carry over into the
        // next test of the process.
        g = ApiFakes{};
        RootRoutes api;
        // The body is a void function, so a failed ASSERT in it returns to this point only, and
        // the fixture still finishes its run.
        body(api);
    });
}

// Whole replies are compared with these texts, so the spacing and the final line feed are part of
// what the tests hold fixed.
const char* kOk = "{\"result\":\"OK\"}\n";
const char* kBad = "{\"error\":\"Bad Request\"}\n";

// Sends key names, abbreviations and wrong texts as the query, and checks which key the input
// service is given, if any.
TEST(ApiDevice, InputKeysByPrefix) {
    run([](RootRoutes& api) {
        struct Case {
            const char* query;
            int key;  // -1: 400
        };
        // The text may be any non-empty beginning of a key's name, and some beginnings fit two
        // names: "s" has to give Start rather than settings, "o" Ok rather than off, so the order
        // of matching counts. The reverse is refused: "upx" goes on past the name. Note that "up"
        // expects InputKeyDown and "down" InputKeyUp, in full and in short.
        const Case cases[] = {
            {"?key=up", InputKeyDown},
            {"?key=down", InputKeyUp},
            {"?key=u", InputKeyDown},
            {"?key=d", InputKeyUp},
            {"?key=s", InputKeyStart},
            {"?key=o", InputKeyOk},
            {"?key=b", InputKeyBack},
            {"?key=of", InputKeyOff},
            {"?key=n", InputKeyNolt},
            {"?key=c", InputKeyCustom},
            {"?key=a", InputKeyApps},
            {"?key=settings", InputKeySettings},
            {"?key=x", -1},
            {"?key=", -1},
            {"?key=upx", -1},
            {"?key=settingsx", -1},
            {"", -1},
            {"?other=up", -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            // The record grows with every call, so it is emptied for each case; otherwise the
            // comparison below would include the keys of earlier rows.
            g.calls.clear();
            RootReply reply = api.reply("POST", std::string("/api/input") + c.query);
            if (c.key < 0) {
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.body, kBad);
                EXPECT_TRUE(g.calls.empty());
            } else {
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.body, kOk);
                EXPECT_EQ(joined(g.calls), "key " + std::to_string(c.key));
            }
        }
        // A method outside the route's set is answered with the Allow header, which names the
        // permitted one.
        EXPECT_EQ(api.reply("GET", "/api/input?key=s").allow, "POST");
    });
}

// Runs the audio routes through their query checks and compares the exact sequence of calls to the
// audio service, then reads the volume back.
TEST(ApiDevice, AudioVolumeAndPlay) {
    run([](RootRoutes& api) {
        // The confirmation sound as the fakes record it: output enabled, the file played, output
        // disabled. The adjacent literals are joined at compile time, so the macro has to be a
        // string literal.
        const std::string sound = "enable play " API_AUDIO_VOLUME_SOUND " disable";
        struct Case {
            const char* target;
            int status;
            std::string calls;
        };
        // The volume is a percentage from 0 to 100 and is recorded tenfold: 40 gives "volume 400",
        // 100 gives "volume 1000". Everything is checked before anything is done, so a bad silent
        // value leaves a good volume unset. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
        // bits. For play, the file must stay under the application's own folder: ".." is refused
        // even as %2e%2e, as are an absolute path and an application name with a slash.
        const Case cases[] = {
            {"/api/audio/volume?volume=40", 200, "volume 400 " + sound},
            {"/api/audio/volume?volume=40&silent=1", 200, "volume 400"},
            {"/api/audio/volume?volume=40&silent=0", 200, "volume 400 " + sound},
            {"/api/audio/volume?volume=0&silent=1", 200, "volume 0"},
            {"/api/audio/volume?volume=100&silent=1", 200, "volume 1000"},
            {"/api/audio/volume?volume=101", 400, ""},
            {"/api/audio/volume?volume=40&silent=yes", 400, ""},
            {"/api/audio/volume?volume=40&silent=", 400, ""},
            {"/api/audio/volume?volume=", 400, ""},
            {"/api/audio/volume?volume=abc", 400, ""},
            {"/api/audio/volume?volume=100000", 400, ""},
            {"/api/audio/volume?volume=-1", 400, ""},
            {"/api/audio/volume?volume=4294967297", 400, ""},
            {"/api/audio/volume", 400, ""},
            {"/api/audio/play?application_name=clock&path=ring.snd", 200,
             "enable play /ext/user_assets/clock/ring.snd disable"},
            {"/api/audio/play?application_name=clock&path=s/ring.snd", 200,
             "enable play /ext/user_assets/clock/s/ring.snd disable"},
            {"/api/audio/play?application_name=clock&path=../../data/x.snd", 400, ""},
            {"/api/audio/play?application_name=clock&path=%2e%2e/x.snd", 400, ""},
            {"/api/audio/play?application_name=..&path=x.snd", 400, ""},
            {"/api/audio/play?application_name=a/b&path=x.snd", 400, ""},
            {"/api/audio/play?application_name=clock&path=/x.snd", 400, ""},
            {"/api/audio/play?application_name=clock", 400, ""},
            {"/api/audio/play?path=x.snd", 400, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target);
            g.calls.clear();
            RootReply reply = api.reply("POST", c.target);
            EXPECT_EQ(reply.status, c.status);
            // All the refusals share one body; the reply does not tell which parameter was wrong.
            EXPECT_EQ(reply.body, c.status == 200 ? kOk : kBad);
            EXPECT_EQ(joined(g.calls), c.calls);
        }
        // Playback that does not start is no success.
        g.play_result = false;
        EXPECT_EQ(api.reply("POST", "/api/audio/play?application_name=clock&path=none.snd").status, 400);
        // Drops what the failed play has recorded, so that the stop stands alone.
        g.calls.clear();
        EXPECT_EQ(api.reply("DELETE", "/api/audio/play").body, kOk);
        EXPECT_EQ(joined(g.calls), "stop");
        // The service holds a fraction from 0 to 1 and the route reports whole percent, rounded:
        // 0.555 comes to 55.5 and is reported as 56, where cutting off would give 55.
        for (float volume : {0.4f, 0.555f, 1.0f, 0.0f}) {
            g.volume = volume;
            EXPECT_EQ(api.reply("GET", "/api/audio/volume").body,
                      "{\"volume\":" + std::to_string(std::lround(volume * 100)) + "}\n");
        }
        EXPECT_EQ(api.reply("PUT", "/api/audio/volume").allow, "GET, POST");
        EXPECT_EQ(api.reply("GET", "/api/audio/play").allow, "POST, DELETE");
        EXPECT_EQ(api.reply("GET", "/api/audio").status, 404);  // passed on to the static files
    });
}

// Checks both directions of the name route: escaping on the way out, decoding on the way in, and
// the text for each error of the name service.
TEST(ApiDevice, DeviceName) {
    run([](RootRoutes& api) {
        g.name = "Desk \"A\"\\";
        EXPECT_EQ(api.reply("GET", "/api/name").body, "{\"name\":\"Desk \\\"A\\\"\\\\\"}\n");
        struct Case {
            DeviceNameError error;
            const char* body;
        };
        // The fake returns the error of the row whatever the name is, so this checks the mapping
        // from error to text, not the rules for names.
        const Case cases[] = {
            {DeviceNameErrorNone, kOk},
            {DeviceNameErrorEmpty, "{\"error\":\"Name is empty\"}\n"},
            {DeviceNameErrorTooLong, "{\"error\":\"Name is too long\"}\n"},
            {DeviceNameErrorIllegalChar, "{\"error\":\"Name contains disallowed character\"}\n"},
            {DeviceNameErrorOnlySpaces, "{\"error\":\"Name consists of only spaces\"}\n"},
            {DeviceNameErrorSaveFailed, "{\"error\":\"Failed to save name\"}\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.error);
            g.name_error = c.error;
            g.calls.clear();
            RootReply reply = api.reply("POST", "/api/name", "{\"name\":\"Bar \\u0041\"}");
            EXPECT_EQ(reply.status, c.error == DeviceNameErrorNone ? 200 : 400);
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(joined(g.calls), "name Bar A");
        }
        g.calls.clear();
        // Bodies without a string member "name" in a complete object: empty, no member, a number,
        // an array, a missing closing brace, a bare string. They fail before the name service is
        // asked, which the empty record after the loop shows.
        for (const char* body : {"", "{}", "{\"name\":5}", "[\"name\"]", "{\"name\":\"x\"", "\"name\""}) {
            SCOPED_TRACE(body);
            EXPECT_EQ(api.reply("POST", "/api/name", body).body, kBad);
        }
        EXPECT_TRUE(g.calls.empty());
        RootReply other = api.reply("DELETE", "/api/name");
        EXPECT_EQ(other.status, 405);
        EXPECT_EQ(other.allow, "GET, POST");
    });
}

// Checks the uptime text directly, then the status document as a whole, its sections alone and the
// paths next to them.
TEST(ApiDevice, StatusSections) {
    char text[API_STATUS_UPTIME_SIZE];
    // 93784 seconds are 86400 + 2 * 3600 + 3 * 60 + 4, one of each unit, so swapped fields would
    // show.
    api_status_format_uptime(93784, text);
    EXPECT_STREQ(text, "01d 02h 03m 04s");
    api_status_format_uptime(0, text);
    EXPECT_STREQ(text, "00d 00h 00m 00s");
    // The days are padded to two digits but not limited to them: 100 days take three, and
    // API_STATUS_UPTIME_SIZE must leave room for that.
    api_status_format_uptime(100u * 86400u + 59u, text);
    EXPECT_STREQ(text, "100d 00h 00m 59s");

    run([](RootRoutes& api) {
        g.power = PowerInfo{};
        g.power.is_charging = true;
        g.power.charge = 87;
        // The fraction is there to show that voltages are cut, not rounded: 4123.9 is reported as
        // 4123 and 5012.6, below, as 5012.
        g.power.voltage_battery = 4123.9f;
        g.power.current_battery = -312;
        g.power.voltage_usb = 5012.6f;
        g.autoupdate = true;
        RootReply all = api.reply("GET", "/api/status");
        ASSERT_EQ(all.status, 200);
        ASSERT_EQ(all.body.back(), '\n');
        cJSON* root = cJSON_Parse(all.body.c_str());
        ASSERT_TRUE(root) << all.body;
        // The sections are part of the contract in their order too, so the names are gathered by
        // walking the list of children. They are copied, because the tree that owns them is
        // deleted before the comparison.
        std::vector<std::string> names;
        for (cJSON* item = root->child; item; item = item->next) names.push_back(item->string);
        cJSON_Delete(root);
        EXPECT_EQ(names, (std::vector<std::string>{"device", "firmware", "system", "power"}));
        EXPECT_EQ(member(all.body, "power"), "{\"state\":\"charging\",\"battery_charge\":87,\"battery_voltage\":4123,"
                                             "\"battery_current\":-312,\"usb_voltage\":5012}");
        std::string system = member(all.body, "system");
        EXPECT_EQ(member(system, "api_semver"), "\"18.3.0\"");
        EXPECT_EQ(member(system, "auto_update_enabled"), "true");
        // The boot time depends on the clock, so only its presence is checked.
        EXPECT_NE(member(system, "boot_time"), "");
        // The co-processor has told nothing yet, and the OTP blocks of the board are blank.
        std::string device = member(all.body, "device");
        // The empty result means that the member is left out, not that it is an empty text, which
        // would come back as two quotes.
        EXPECT_EQ(member(device, "wifi_mac"), "");
        EXPECT_EQ(member(device, "otp_valid"), "false");
        EXPECT_EQ(member(device, "otp_model"), "");
        // 24 characters and the two quotes that member keeps.
        EXPECT_EQ(member(device, "serial_number").size(), 26u);
        EXPECT_EQ(member(member(all.body, "firmware"), "nwp_version"), "");

        // Each section alone, with a final line feed; texts from the link come out escaped.
        g.sl_info = {{"sl_wifi_mac", "02:91:70:00:00:01"}, {"sl_ble_mac", "a\"b\\c\n"}, {"sl_nwp_firmware", "1.2.3"}};
        RootReply dev = api.reply("GET", "/api/status/device");
        ASSERT_EQ(dev.status, 200);
        EXPECT_EQ(dev.body.back(), '\n');
        // The Bluetooth address given to the fake holds a quote, a backslash and a line feed, and
        // each must come out as its JSON escape. Searching for one continuous piece also fixes the
        // order of the three members.
        EXPECT_NE(dev.body.find(",\"wifi_mac\":\"02:91:70:00:00:01\",\"ble_mac\":\"a\\\"b\\\\c\\n\",\"otp_valid\":"),
                  std::string::npos)
            << dev.body;
        EXPECT_EQ(member(api.reply("GET", "/api/status/firmware").body, "nwp_version"), "\"1.2.3\"");

        struct Case {
            bool charging, full;
            const char* state;
        };
        // Full is a terminated charge with USB present, when the charger no longer charges.
        for (const Case& c :
             {Case{false, true, "charged"}, Case{true, false, "charging"}, Case{false, false, "discharging"}}) {
            // The battery values set above stay in place; only the two flags that decide the state
            // change.
            g.power.is_charging = c.charging;
            g.power.is_full_charged = c.full;
            RootReply power = api.reply("GET", "/api/status/power");
            EXPECT_EQ(member(power.body, "state"), std::string("\"") + c.state + "\"") << power.body;
            // A section requested alone is the bare object, without the other sections around it.
            EXPECT_EQ(member(power.body, "device"), "");
        }
        // A rest that is no section is not this module's: the WebSocket route takes "ws" (a plain GET is
        // not its method), the static files the rest.
        EXPECT_EQ(api.reply("GET", "/api/status/ws").status, 405);
        // Section names must match in full, unlike the input keys, which may be shortened.
        EXPECT_EQ(api.reply("GET", "/api/status/powerx").status, 404);
        EXPECT_EQ(api.reply("POST", "/api/status").allow, "GET");
        EXPECT_EQ(api.reply("DELETE", "/api/status/system").allow, "GET");
    });
}

// The steps build on each other: the timestamp set here decides the summer time of the zone
// checked after it, and the zone accepted later must survive a failed change.
TEST(ApiDevice, TimeClockAndZones) {
    run([](RootRoutes& api) {
        g.local.dt = {.year = 2026, .month = 3, .dayofmonth = 1, .dayofweek = 7, .hour = 14, .minute = 5, .second = 9};
        g.local.offset = {.minutes = 0, .hours = 1};
        // Single digits are padded, and the offset comes from the local time that the fake
        // supplies, not from the RTC.
        EXPECT_EQ(api.reply("GET", "/api/time").body, "{\"timestamp\":\"2026-03-01T14:05:09+01:00\"}\n");
        EXPECT_EQ(api.reply("POST", "/api/time").allow, "GET");

        // The RTC takes the UTC time with no milliseconds.
        EXPECT_EQ(api.reply("POST", "/api/time/timestamp?timestamp=2030-07-04T10:20:30%2B02:00").body, kOk);
        // 10:20:30 at +02:00 is 08:20:30 in UTC. The request writes the plus sign as %2B, since a
        // bare plus in a query stands for a space.
        DateTimeMs rtc = kelo_hal_rtc_get_datetime();
        EXPECT_EQ(rtc.dt.year, 2030);
        EXPECT_EQ(rtc.dt.hour, 8);
        EXPECT_EQ(rtc.dt.minute, 20);
        // The RTC keeps running between the request and this reading, so the 30 that was set may
        // have moved on; below 32 allows for that.
        EXPECT_LT(rtc.dt.second, 32);
        // Empties the log, so the message looked for after the loop must come from the refused
        // timestamps.
        storage_fixture::log_take();
        // No parameter, an empty one, a text that is no date, a well-formed date in 2150, and a
        // good timestamp with surplus digits behind it. All are refused, and the year read
        // afterwards shows that the clock was not set to 2150.
        for (const char* text : {"", "?timestamp=", "?timestamp=yesterday", "?timestamp=2150-01-01T00:00:00Z",
                                 "?timestamp=2030-07-04T10:20:30%2B02:00000000000000"}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(api.reply("POST", std::string("/api/time/timestamp") + text).body, kBad);
        }
        EXPECT_EQ(kelo_hal_rtc_get_datetime().dt.year, 2030);
        EXPECT_NE(storage_fixture::log_take().find("Error parsing timestamp: yesterday"), std::string::npos);

        ASSERT_TRUE(utz_get_zone_by_name("Europe/Berlin", &g.time_settings.timezone));
        // CEST and +02:00 are right because the accepted timestamp left the RTC in July; with a
        // winter date Berlin would be CET at +01:00. This reply ends without a line feed.
        EXPECT_EQ(api.reply("GET", "/api/time/timezone").body,
                  "{\"name\":\"Europe/Berlin\",\"offset\":\"+02:00\",\"abbr\":\"CEST\"}");
        g.calls.clear();
        // Zone names are compared with their case, so "europe/berlin" is as unknown as
        // Nowhere/City, and the time service is not called for either.
        for (const char* query : {"?timezone=Nowhere/City", "?timezone=", "", "?timezone=europe/berlin"}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(api.reply("POST", std::string("/api/time/timezone") + query).body, kBad);
        }
        EXPECT_TRUE(g.calls.empty());
        EXPECT_EQ(api.reply("POST", "/api/time/timezone?timezone=America/New_York").body, kOk);
        EXPECT_EQ(joined(g.calls), "zone America/New_York");
        // Tokyo is a valid zone, so the refusal below can only come from the failed save. The zone
        // accepted before it must still be in the settings.
        g.time_saved = false;
        EXPECT_EQ(api.reply("POST", "/api/time/timezone?timezone=Asia/Tokyo").body, kBad);
        EXPECT_STREQ(g.time_settings.timezone.name, "America/New_York");

        // Every zone, west to east, then by name.
        RootReply list = api.reply("GET", "/api/time/tzlist");
        ASSERT_EQ(list.status, 200);
        cJSON* root = cJSON_Parse(list.body.c_str());
        ASSERT_TRUE(root);
        cJSON* zones = cJSON_GetObjectItemCaseSensitive(root, "list");
        ASSERT_GT(cJSON_GetArraySize(zones), 100);
        std::string last_offset, last_name;
        // Turns "+hh:mm" into signed minutes. The sign is applied to the whole sum: "-03:30" is 3
        // * 60 + 30 = 210 and so -210, where negating the hours alone would give -150 and misplace
        // the zone.
        auto minutes = [](const std::string& offset) {
            int value = std::stoi(offset.substr(1, 2)) * 60 + std::stoi(offset.substr(4, 2));
            return offset[0] == '-' ? -value : value;
        };
        cJSON* zone;
        cJSON_ArrayForEach(zone, zones) {
            std::string name = cJSON_GetObjectItemCaseSensitive(zone, "name")->valuestring;
            std::string offset = cJSON_GetObjectItemCaseSensitive(zone, "offset")->valuestring;
            ASSERT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(zone, "abbr")));
            // The first zone has nothing before it to be compared with.
            if (!last_name.empty()) {
                // Strictly ascending by offset and then by the bytes of the name, so a zone listed
                // twice in a row fails too.
                ASSERT_TRUE(minutes(last_offset) < minutes(offset) ||
                            (minutes(last_offset) == minutes(offset) && last_name < name))
                    << last_name << " " << name;
            }
            last_name = name;
            last_offset = offset;
        }
        cJSON_Delete(root);
        EXPECT_EQ(list.body.back(), '}');
    });
}

// Goes through every status of the BLE service, then a status out of range and a failed read, and
// last the three actions with success and failure.
TEST(ApiDevice, BleStatusAndActions) {
    run([](RootRoutes& api) {
        // Indexed by the numeric status, so the order must follow the service's enumeration, and a
        // status added there needs a name here before the loop reaches it.
        const char* names[] = {"reset",       "initialization", "disabled",      "enabled",
                               "connectable", "connected",      "internal error"};
        for (uint8_t status = 0; status < BleServiceStatusCount; status++) {
            SCOPED_TRACE(names[status]);
            g.ble = BleState{};
            g.ble.status = status;
            // The address is set for every status, so its absence from the replies shows that the
            // route withholds it unless a device is connected.
            std::strcpy(g.ble.remote_device_address, "4C:11:AE:01:02:03");
            RootReply reply = api.reply("GET", "/api/ble/status");
            // The error status is still reported by its name, but with 503 instead of 200.
            EXPECT_EQ(reply.status, status == BleServiceStatusError ? 503 : 200);
            EXPECT_EQ(member(reply.body, "status"), std::string("\"") + names[status] + "\"");
            EXPECT_EQ(member(reply.body, "address"),
                      status == BleServiceStatusConnected ? "\"4C:11:AE:01:02:03\"" : "");
            EXPECT_NE(reply.body.find("\n\t"), std::string::npos);  // indented
        }
        // The count is one past the last status and has no name, so the route must answer with an
        // error instead of looking one up.
        g.ble.status = BleServiceStatusCount;
        EXPECT_EQ(api.reply("GET", "/api/ble/status").body, "{\"error\":\"Unable to get BLE status\"}\n");
        // Back to a valid status, so that the failed read is the only cause of the error that
        // follows.
        g.ble.status = BleServiceStatusReady;
        g.ble_read = false;
        RootReply failed = api.reply("GET", "/api/ble/status");
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(failed.body, "{\"error\":\"Unable to get BLE status\"}\n");

        struct Case {
            const char* method;
            const char* target;
            const char* call;
            const char* failure;
        };
        const Case cases[] = {
            {"POST", "/api/ble/enable", "ble start", "Unable to start BLE"},
            {"POST", "/api/ble/disable", "ble stop", "Unable to stop BLE"},
            {"DELETE", "/api/ble/pairing", "ble forget", "Unable to remove pairing"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target);
            // The service is called once in either case; its result alone decides between 200 and
            // 503.
            for (bool done : {true, false}) {
                g.ble_action = done;
                g.calls.clear();
                RootReply reply = api.reply(c.method, c.target);
                EXPECT_EQ(reply.status, done ? 200 : 503);
                EXPECT_EQ(reply.body, done ? kOk : std::string("{\"error\":\"") + c.failure + "\"}\n");
                EXPECT_EQ(joined(g.calls), c.call);
            }
        }
        EXPECT_EQ(api.reply("GET", "/api/ble/enable").allow, "POST");
        EXPECT_EQ(api.reply("POST", "/api/ble/pairing").allow, "DELETE");
    });
}

// The body of a connect request with one member of ip_config replaced or dropped (nullptr).
std::string connect_body(const char* ip_config) {
    // The argument goes in as raw JSON, without added quotes: "5" makes ip_config a number, "{}"
    // an empty object.
    return std::string("{\"ssid\":\"testnet\",\"password\":\"s3cret\",\"security\":\"WPA2\",\"ip_config\":") +
           ip_config + "}";
}

// Calls the body parser directly, without routes or a card. First the message for each defect,
// then the values that a good body yields.
TEST(ApiDevice, WifiConnectBody) {
    struct Case {
        std::string body;
        const char* error;  // nullptr: parsed
    };
    const std::string dhcp = "{\"ip_method\":\"dhcp\"}";
    const std::string fixed = R"({"ip_method":"static","ip_type":"ipv4","address":"192.168.1.20",)"
                              R"("mask":"255.255.255.0","gateway":"192.168.1.1"})";
    // The bodies grow by one key at a time, which fixes the order of the checks: ssid, password,
    // security, ip_config, ip_method, ip_type, address, mask, gateway. The first defect is the one
    // reported, so a text that is no JSON at all counts as a missing ssid. The password may be
    // empty, the ssid may not. The value of ip_type is not judged at this stage: with "x" or
    // "ipv6" the message is about the address.
    const Case cases[] = {
        {connect_body(dhcp.c_str()), nullptr},
        {connect_body(fixed.c_str()), nullptr},
        {R"({"ssid":"a","password":"","security":"Open","ip_config":{"ip_method":"dhcp"}})", nullptr},
        {"", "Key ssid is missing"},
        {"not json", "Key ssid is missing"},
        {R"({"ssid":5})", "Key ssid is missing"},
        {R"({"ssid":""})", "ssid must not be empty"},
        {R"({"ssid":"a"})", "Key password is missing"},
        {R"({"ssid":"a","password":"p"})", "Key security is missing"},
        {R"({"ssid":"a","password":"p","security":"Unsupported"})", "Unsupported is not valid security mode"},
        {R"({"ssid":"a","password":"p","security":"wpa2"})", "wpa2 is not valid security mode"},
        {R"({"ssid":"a","password":"p","security":"WPA2"})", "ip_config is missing"},
        {connect_body("5"), "Key ip_method is missing"},
        {connect_body("{}"), "Key ip_method is missing"},
        {connect_body("{\"ip_method\":\"auto\"}"), "auto is not valid ip_method"},
        {connect_body("{\"ip_method\":\"static\"}"), "Key ip_type is missing"},
        {connect_body("{\"ip_method\":\"static\",\"ip_type\":\"ipv6\"}"), "Key address is missing"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"10.0.0.300"})"),
         "Unable to parse 10.0.0.300 as a valid ip"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"fe80::1"})"), "Address fe80::1 is not IPv4"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"::ffff:1.2.3.4"})"),
         "Address ::ffff:1.2.3.4 is not IPv4"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"fe80:::1"})"),
         "Unable to parse fe80:::1 as a valid ip"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"1.2.3.4","mask":"255.255.255"})"),
         "Unable to parse 255.255.255 as a valid ip"},
        {connect_body(R"({"ip_method":"static","ip_type":"x","address":"1.2.3.4","mask":"255.0.0.0"})"),
         "Key gateway is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        WifiCredentials credentials;
        WifiIpConfig ip_config;
        // A new string for each case, since the check below expects it to stay empty when the body
        // is accepted.
        KeloString* error = kelo_string_alloc();
        bool parsed =
            api_wifi_parse_connect_body(mg_str_n(c.body.data(), c.body.size()), &credentials, &ip_config, error);
        EXPECT_EQ(parsed, c.error == nullptr);
        EXPECT_STREQ(kelo_string_get_cstr(error), c.error ? c.error : "");
        kelo_string_free(error);
    }

    // What a parsed body gives: long texts cut to their fields, static addresses in network order.
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    KeloString* error = kelo_string_alloc();
    // 40 and 70 characters are more than the fields hold. The parser does not refuse them but
    // keeps the first 33 of the ssid and the first 63 of the password.
    std::string body = "{\"ssid\":\"" + std::string(40, 's') + "\",\"password\":\"" + std::string(70, 'p') +
                       "\",\"security\":\"WPA2/WPA3\",\"ip_config\":" + fixed + "}";
    ASSERT_TRUE(api_wifi_parse_connect_body(mg_str_n(body.data(), body.size()), &credentials, &ip_config, error));
    EXPECT_EQ(std::string(credentials.ssid), std::string(33, 's'));
    EXPECT_EQ(std::string(credentials.passphrase), std::string(63, 'p'));
    EXPECT_EQ(credentials.security_mode, WifiSecurityModeWpa3Transition);
    EXPECT_EQ(ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(ip_config.type, WifiIpTypeV4);
    // The bytes stand in the order in which the dotted address is written, 192 first, whatever the
    // byte order of the machine.
    const uint8_t address[4] = {192, 168, 1, 20}, mask[4] = {255, 255, 255, 0}, gateway[4] = {192, 168, 1, 1};
    EXPECT_EQ(std::memcmp(ip_config.ip4.address.bytes, address, 4), 0);
    EXPECT_EQ(std::memcmp(ip_config.ip4.mask.bytes, mask, 4), 0);
    EXPECT_EQ(std::memcmp(ip_config.ip4.gateway.bytes, gateway, 4), 0);
    // ip_config still holds the static addresses of the parse before. With DHCP the address in the
    // body is ignored and the old ones must be cleared, which the comparison with zeros shows.
    body = connect_body("{\"ip_method\":\"dhcp\",\"address\":\"1.2.3.4\"}");
    ASSERT_TRUE(api_wifi_parse_connect_body(mg_str_n(body.data(), body.size()), &credentials, &ip_config, error));
    EXPECT_EQ(ip_config.mgmt, WifiIpManagementDynamic);
    const WifiIpv4Settings zero{};
    EXPECT_EQ(std::memcmp(&ip_config.ip4, &zero, sizeof(zero)), 0);
    kelo_string_free(error);
}

// Covers the four Wi-Fi routes: how each service status is answered, what reaches the service, the
// form of the scan and status replies, and the case of no service at all.
TEST(ApiDevice, WifiRoutes) {
    run([](RootRoutes& api) {
        // Every service status, and one beyond, as the connect route answers it.
        struct Case {
            int status;
            const char* text;
        };
        // The index is the numeric WifiStatus, so the rows must keep the order of that
        // enumeration. The last one, index 9, is WifiStatusMax, which is no real status: it is
        // answered like a generic error and also logged.
        const Case cases[] = {
            {200, nullptr},
            {500, "Generic error"},
            {400, "Command timed out"},
            {400, "Already connected"},
            {400, "Already disconnected"},
            {400, "Scan not possible when connected"},
            {400, "Access point not found"},
            {400, "Authentication failed"},
            {400, "DHCP error"},
            {500, "Generic error"},
        };
        const std::string dhcp = connect_body("{\"ip_method\":\"dhcp\"}");
        for (size_t status = 0; status < sizeof(cases) / sizeof(cases[0]); status++) {
            SCOPED_TRACE(status);
            // Takes away the messages of the previous status, so a warning found below belongs to
            // this one.
            storage_fixture::log_take();
            g.wifi_status = static_cast<WifiStatus>(status);
            RootReply reply = api.reply("POST", "/api/wifi/connect", dhcp);
            EXPECT_EQ(reply.status, cases[status].status);
            EXPECT_EQ(reply.body, cases[status].text ? std::string("{\"error\":\"") + cases[status].text + "\"}\n"
                                                     : std::string(kOk));
            bool warned =
                storage_fixture::log_take().find("Unknown wifi status: 9, return generic error") != std::string::npos;
            EXPECT_EQ(warned, status == WifiStatusMax);
        }
        g.wifi_status = WifiStatusOk;
        // What the fake was given by the last connect request, so the parsed body really arrives
        // at the service.
        EXPECT_STREQ(g.credentials.ssid, "testnet");
        EXPECT_EQ(g.ip_config.mgmt, WifiIpManagementDynamic);
        // A parse error quotes the client's text, escaped.
        g.calls.clear();
        RootReply bad = api.reply("POST", "/api/wifi/connect", connect_body("{\"ip_method\":\"x\\\"y\"}"));
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, "{\"error\":\"x\\\"y is not valid ip_method\"}\n");
        // The body is parsed before the service is involved, so a bad one causes no call.
        EXPECT_TRUE(g.calls.empty());

        // Disconnect forgets the network only when it disconnected.
        for (WifiStatus status : {WifiStatusOk, WifiStatusAlreadyDisconnected}) {
            g.wifi_status = status;
            g.calls.clear();
            EXPECT_EQ(api.reply("POST", "/api/wifi/disconnect").status, status == WifiStatusOk ? 200 : 400);
            EXPECT_EQ(joined(g.calls), status == WifiStatusOk ? "disconnect forget" : "disconnect");
        }
        g.wifi_status = WifiStatusOk;
        // Now the disconnect succeeds and forgetting the network fails. The request must report
        // that failure and not the success of its first half.
        g.wifi_forget_status = WifiStatusError;
        EXPECT_EQ(api.reply("POST", "/api/wifi/disconnect").status, 500);

        // Scan: 20 slots asked for; names of the security modes, the rssi byte as it came.
        g.scan = {WifiScanResult{"testnet", WifiSecurityModeWpa2, 200}, WifiScanResult{"caf\xc3\xa9 \"1\"", 0, 40},
                  WifiScanResult{"odd", 42, 0}};
        g.calls.clear();
        RootReply scan = api.reply("GET", "/api/wifi/networks");
        EXPECT_EQ(joined(g.calls), "scan 20");
        EXPECT_EQ(member(scan.body, "count"), "3");
        // Mode 0 is Open, and 42, which has no name, becomes "Unsupported". The two UTF-8 bytes of
        // the accented letter pass unchanged while the quotes are escaped. The rssi of 200 stays
        // positive here, unlike in the status reply, where it is signed.
        EXPECT_EQ(member(scan.body, "networks"),
                  "[{\"ssid\":\"testnet\",\"security\":\"WPA2\",\"rssi\":200},"
                  "{\"ssid\":\"caf\xc3\xa9 \\\"1\\\"\",\"security\":\"Open\",\"rssi\":40},"
                  "{\"ssid\":\"odd\",\"security\":\"Unsupported\",\"rssi\":0}]");
        g.wifi_status = WifiStatusScanNotPossible;
        EXPECT_EQ(api.reply("GET", "/api/wifi/networks").body, "{\"error\":\"Scan not possible when connected\"}\n");
        g.wifi_status = WifiStatusOk;

        // Status: the state alone, or the connection's details.
        g.wifi_info = WifiInfo{};
        g.wifi_info.state = WifiStateConnecting;
        // Without a connection the reply has no other member, not even empty ones. It is indented
        // with tabs and ends without a line feed.
        EXPECT_EQ(api.reply("GET", "/api/wifi/status").body, "{\n\t\"state\":\t\"connecting\"\n}");
        g.wifi_info.state = WifiStateConnected;
        std::strcpy(g.wifi_info.ssid, "testnet");
        // The bytes 0x0a and 0xff show the form of the address: two digits each and capitals, "0A"
        // and "FF".
        const uint8_t bssid[6] = {0x02, 0x91, 0x70, 0x00, 0x0a, 0xff};
        std::memcpy(g.wifi_info.bssid, bssid, 6);
        g.wifi_info.channel = 6;
        g.wifi_info.rssi = -47;
        g.wifi_info.security_mode = WifiSecurityModeWpa3;
        g.wifi_info.ip_config.mgmt = WifiIpManagementDynamic;
        g.wifi_info.ip_config.ip4.address = WifiIpv4{{10, 0, 2, 15}};
        RootReply status = api.reply("GET", "/api/wifi/status");
        EXPECT_EQ(member(status.body, "state"), "\"connected\"");
        EXPECT_EQ(member(status.body, "ssid"), "\"testnet\"");
        EXPECT_EQ(member(status.body, "security"), "\"WPA3\"");
        EXPECT_EQ(member(status.body, "bssid"), "\"02:91:70:00:0A:FF\"");
        EXPECT_EQ(member(status.body, "channel"), "6");
        EXPECT_EQ(member(status.body, "rssi"), "-47");
        // The mask and the gateway are not part of the reply for this DHCP connection. The type
        // was not set explicitly: the zeroed WifiInfo reads as ipv4.
        EXPECT_EQ(member(status.body, "ip_config"),
                  "{\"ip_method\":\"dhcp\",\"ip_type\":\"ipv4\",\"address\":\"10.0.2.15\"}");
        g.wifi_info.ip_config.type = WifiIpTypeV6;
        // The run of zero bytes is shortened to "::" and leading zeros are dropped, so 0d b8
        // appears as db8.
        g.wifi_info.ip_config.ip6.global = WifiIpv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
        EXPECT_EQ(member(member(api.reply("GET", "/api/wifi/status").body, "ip_config"), "address"), "\"2001:db8::1\"");

        // Without the service's record every route says so, and calls nothing.
        ASSERT_TRUE(kelo_record_destroy(RECORD_WIFI));
        g.calls.clear();
        // Each entry is split at its space into method and route. All four requests carry a valid
        // connect body, so the 503 of connect cannot be a parse error in disguise.
        for (const char* route : {"GET networks", "POST connect", "POST disconnect", "GET status"}) {
            std::string text = route;
            std::string method = text.substr(0, text.find(' '));
            RootReply reply = api.reply(method, "/api/wifi/" + text.substr(text.find(' ') + 1), dhcp);
            EXPECT_EQ(reply.status, 503) << route;
            EXPECT_EQ(reply.body, "{\"error\":\"WiFi service not available\"}\n") << route;
        }
        EXPECT_TRUE(g.calls.empty());
        // Puts the record back, as the test had only taken it away for the loop above.
        kelo_record_create(RECORD_WIFI, &g_record);
        EXPECT_EQ(api.reply("PUT", "/api/wifi/connect").allow, "POST");
    });
}

}  // namespace
