// The cloud's first users against the broker peer, in virtual time: the device name service publishes
// the name as "state" at linking and at renames, and the timer service exchanges its snapshot and
// profiles on its three topics (newest wins). Floods from the cloud client's thread end without a
// deadlock: the timer drops what it cannot take within 100 ms, the name service never waits.
#include <device_name.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <vantrel_app_tables.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <regex>

#include "broker_peer.h"
#include "kelo_hal_rtc.h"
#include "net_fixture.h"
#include "nolt_timer_i.h"
#include "nolt_timer_json.h"

namespace {

int32_t unused_service(void*) { return 0; }

}  // namespace

// This test's service table: the two users and the cloud client (run by the test itself).
extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {device_name_srv, "DeviceNameSrv", "device_name", 2048, VantrelInternalApplicationFlagDefault},
    {unused_service, "MqttSrv", "mqtt", 8192, VantrelInternalApplicationFlagDefault},
    {unused_service, "NoltTimer", "nolt_timer", 2048, VantrelInternalApplicationFlagDefault},
};
extern "C" const size_t VANTREL_SERVICES_COUNT = 3;

namespace {

using namespace broker_peer;

const char kUp[] = "PUBLISH sessions/s-1/up/v1/";
const char kDown[] = "sessions/s-1/down/v1/";

// The timer service's start-up and loop with the cloud exchange (no bridges), as thread "NoltTimer".
int32_t timer_main(void*) {
    Mqtt* mqtt = static_cast<Mqtt*>(kelo_record_open(RECORD_MQTT));
    NoltTimer* timer = nolt_timer_boot();
    nolt_timer_mqtt_init(timer, mqtt);
    kelo_record_create(RECORD_NOLT_TIMER, timer);
    kelo_event_loop_run(timer->event_loop);
    return 0;
}

struct Device {
    Storage* storage;
    Broker& broker;
    Service& service;
    Mqtt* mqtt;
    DeviceName* name;
    NoltTimer* timer;

    // Links through the token message and waits for the linked connection's subscriptions.
    void link() {
        broker.publish(device_topic(mqtt, "/down/v1/link/token"),
                       R"({"session_id":"s-1","token":"tok-1","email":"a@b.test","user_id":"u-1"})", 2);
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE sessions/s-1/down/v1/nolt/profiles/custom") == 1; }))
            << storage_fixture::log_take();
    }
    // The payloads the device published on the session's topic name, oldest first.
    std::vector<std::string> published(const std::string& topic) {
        std::vector<std::string> out;
        const std::string head = kUp + topic + " qos=1 ";
        for (const std::string& line : broker.log()) {
            if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
        }
        return out;
    }
    std::optional<std::string> file(const std::string& path) { return settings_fixture::read(storage, path); }
};

// The MQTT service, the device name service and the timer service over the broker peer; the body
// starts with the device connected and not linked.
void run(const std::function<void(Device&)>& body) {
    net_fixture::run([&](Storage* storage) {
        prepare_card(storage, kUrl);
        for (const char* dir : {"/ext/apps_data/device_name", "/ext/apps_data/nolt_timer"}) {
            storage_simply_mkdir(storage, dir);
        }
        kelo_log_set_level(KeloLogLevelDebug);
        Broker broker;
        Service service;
        kelo_record_create(RECORD_MQTT, service.mqtt());
        KeloThread* name = kelo_thread_alloc_service("DeviceNameSrv", 2048, device_name_srv, nullptr);
        kelo_thread_set_appid(name, "device_name");
        kelo_thread_start(name);
        KeloThread* timer = kelo_thread_alloc_ex("NoltTimer", 4096, timer_main, nullptr);
        kelo_thread_set_appid(timer, "nolt_timer");
        kelo_thread_start(timer);
        Device device{storage,
                      broker,
                      service,
                      service.mqtt(),
                      static_cast<DeviceName*>(kelo_record_open(RECORD_DEVICE_NAME)),
                      static_cast<NoltTimer*>(kelo_record_open(RECORD_NOLT_TIMER))};
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(device.mqtt) == MqttStatusConnectedNotLinked; }));
        ASSERT_TRUE(wait_for([&] { return broker.count("/up/v1/presence") == 1; }));
        body(device);
        service.wifi(WifiStateDisconnected);
    });
}

int64_t now_ms() { return int64_t(kelo_hal_rtc_get_timestamp_ms()); }

std::string serialize(const NoltTimerSnapshot& snapshot) {
    char* text = nolt_timer_snapshot_serialize(&snapshot);
    std::string out = text;
    cJSON_free(text);
    return out;
}

std::string serialize(const NoltTimerProfile& profile) {
    char* text = nolt_timer_profile_serialize(&profile);
    std::string out = text;
    cJSON_free(text);
    return out;
}

NoltTimerSnapshot parse_snapshot(const std::string& text) {
    NoltTimerSnapshot snapshot = {};
    EXPECT_TRUE(nolt_timer_snapshot_deserialize(&snapshot, text.data(), text.size())) << text;
    return snapshot;
}

// A running Simple snapshot with the given time left.
NoltTimerSnapshot simple_snapshot(int64_t timestamp_ms, uint32_t left_ms, bool paused = false) {
    NoltTimerSnapshot s = {};
    s.type = NoltTimerSnapshotTypeSimple;
    std::strcpy(s.common.card_id, "0123abcd-4567-89ef-ABCD-0123456789ab");
    s.common.is_paused = paused;
    s.simple.time_left_ms = left_ms;
    std::strcpy(s.app_config.theme_name, "default");
    s.timestamp_ms = timestamp_ms;
    return s;
}

TEST(CloudUsers, TheNameGoesOutAtLinkingAndAtRenamesWhileLinked) {
    run([](Device& d) {
        // Unlinked, a rename is refused by the cloud client; linking then publishes the current name.
        storage_fixture::log_take();
        EXPECT_EQ(device_name_set(d.name, "Desk unlinked"), DeviceNameErrorNone);
        EXPECT_TRUE(contains(storage_fixture::log_take(), "Unable to publish: scope: 1, status: 2"));
        d.link();
        ASSERT_TRUE(wait_for([&] { return d.published("state").size() == 1; }));
        EXPECT_EQ(d.published("state")[0], R"({"name":"Desk unlinked"})");
        EXPECT_EQ(d.broker.count("up/v1/state"), 1u);

        // A rename while linked, with a name JSON must escape.
        EXPECT_EQ(device_name_set(d.name, "Desk \"7\" %s"), DeviceNameErrorNone);
        ASSERT_TRUE(wait_for([&] { return d.published("state").size() == 2; }));
        EXPECT_EQ(d.published("state")[1], R"({"name":"Desk \"7\" %s"})");
        // A refused name publishes nothing.
        EXPECT_EQ(device_name_set(d.name, "   "), DeviceNameErrorOnlySpaces);
        kelo_delay_ms(1000);
        EXPECT_EQ(d.published("state").size(), 2u);
    });
}

TEST(CloudUsers, SnapshotsFromTheCloudAreAdoptedRepublishedAndTheirEchoIgnored) {
    run([](Device& d) {
        d.link();
        for (const char* topic : {"nolt/snapshot", "nolt/profiles/nolt", "nolt/profiles/custom"}) {
            EXPECT_EQ(d.broker.count(std::string("SUBSCRIBE ") + kDown + topic + " qos=1"), 1u) << topic;
        }
        // Nothing was adopted at boot (no saved state), so nothing went out.
        EXPECT_EQ(d.published("nolt/snapshot").size(), 0u);

        const int64_t stamp = now_ms() - 2000;
        d.broker.publish(std::string(kDown) + "nolt/snapshot", serialize(simple_snapshot(stamp, 600000)));
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/snapshot").size() == 1; })) << storage_fixture::log_take();
        NoltTimerSnapshot out = parse_snapshot(d.published("nolt/snapshot")[0]);
        EXPECT_EQ(out.timestamp_ms, stamp);
        EXPECT_EQ(out.type, NoltTimerSnapshotTypeSimple);
        EXPECT_EQ(out.simple.time_left_ms, 600000u);
        NoltTimerSnapshot known = {};
        nolt_timer_get_snapshot(d.timer, &known);
        EXPECT_EQ(known.timestamp_ms, stamp);

        // The broker's echo of the device's own publication is ignored and not published again.
        storage_fixture::log_take();
        d.broker.publish(std::string(kDown) + "nolt/snapshot", d.published("nolt/snapshot")[0]);
        ASSERT_TRUE(wait_for([&] {
            return contains(storage_fixture::log_take(),
                            "Ignoring stale/own snapshot with timestamp " + std::to_string(stamp));
        }));
        kelo_delay_ms(1000);
        EXPECT_EQ(d.published("nolt/snapshot").size(), 1u);

        // Texts that do not parse are dropped with a warning of their topic.
        struct Case {
            const char* topic;
            const char* warning;
        };
        const Case cases[] = {
            {"nolt/snapshot", "[NoltTimer] \x1b[0mInvalid snapshot data"},
            {"nolt/profiles/nolt", "[NoltTimer] \x1b[0mInvalid nolt profile data"},
            {"nolt/profiles/custom", "[NoltTimer] \x1b[0mInvalid custom profile data"},
        };
        for (const Case& c : cases) {
            storage_fixture::log_take();
            d.broker.publish(std::string(kDown) + c.topic, "{\"snapshot\": [");
            EXPECT_TRUE(wait_for([&] { return contains(storage_fixture::log_take(), c.warning); })) << c.topic;
        }
        EXPECT_EQ(d.published("nolt/snapshot").size(), 1u);
        EXPECT_EQ(d.published("nolt/profiles/nolt").size() + d.published("nolt/profiles/custom").size(), 0u);
    });
}

TEST(CloudUsers, ProfilesGoOutTwicePerWindowAndANewerOneFromTheCloudIsSaved) {
    run([](Device& d) {
        d.link();
        // Two changes of the application in one window: one publication at once, one at its close.
        NoltTimerPreset preset = {};
        nolt_timer_get_preset(d.timer, NoltTimerProfileIdNolt, &preset);
        preset.timer_config.mode = NoltTimerModeSimple;
        preset.timer_config.simple.total_time_ms = 1500000;
        nolt_timer_set_preset(d.timer, NoltTimerProfileIdNolt, &preset);
        preset.timer_config.simple.total_time_ms = 1800000;
        nolt_timer_set_preset(d.timer, NoltTimerProfileIdNolt, &preset);
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/profiles/nolt").size() == 2; }));
        kelo_delay_ms(1000);
        std::vector<std::string> sent = d.published("nolt/profiles/nolt");
        ASSERT_EQ(sent.size(), 2u);
        NoltTimerProfile last = {};
        ASSERT_TRUE(nolt_timer_profile_deserialize(&last, sent[1].data(), sent[1].size())) << sent[1];
        EXPECT_EQ(last.timer_config.simple.total_time_ms, 1800000u);

        // A newer custom profile from the cloud is saved and published again.
        NoltTimerProfile custom = {};
        nolt_timer_get_profile(d.timer, NoltTimerProfileIdCustom, &custom);
        std::strcpy(custom.metadata.title, "From the cloud");
        custom.timestamp_ms = now_ms() - 1000;
        d.broker.publish(std::string(kDown) + "nolt/profiles/custom", serialize(custom));
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/profiles/custom").size() == 1; }))
            << storage_fixture::log_take();
        EXPECT_TRUE(contains(d.published("nolt/profiles/custom")[0], "\"From the cloud\""));
        auto file = d.file("/ext/apps_data/nolt_timer/settings_custom.json");
        ASSERT_TRUE(file);
        EXPECT_TRUE(contains(*file, "From the cloud")) << *file;
    });
}

TEST(CloudUsers, AStartAndAToggleAtOnceGoOutWithIncreasingStampsAndThePauseIsSaved) {
    run([](Device& d) {
        d.link();
        // A peer stamped ahead of this clock is taken with the clock's time: the changes after it are
        // stamped by this clock, newer each, and none outranks what the clock will stamp later.
        const int64_t ahead = now_ms() + 60000;
        d.broker.publish(std::string(kDown) + "nolt/snapshot", serialize(simple_snapshot(ahead, 600000, true)));
        NoltTimerSnapshot taken = {};
        ASSERT_TRUE(wait_for([&] {
            nolt_timer_get_snapshot(d.timer, &taken);
            return taken.type == NoltTimerSnapshotTypeSimple;
        }));
        EXPECT_LE(taken.timestamp_ms, now_ms());
        kelo_delay_ms(500);  // past the adoption's window, so the first toggle goes out at once
        d.broker.clear();
        nolt_timer_toggle(d.timer);
        nolt_timer_toggle(d.timer);
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/snapshot").size() == 2; }));
        std::vector<std::string> sent = d.published("nolt/snapshot");
        NoltTimerSnapshot resumed = parse_snapshot(sent[0]), paused = parse_snapshot(sent[1]);
        EXPECT_GT(resumed.timestamp_ms, taken.timestamp_ms);
        EXPECT_LT(resumed.timestamp_ms, ahead);
        EXPECT_FALSE(resumed.common.is_paused);
        EXPECT_GT(paused.timestamp_ms, resumed.timestamp_ms);
        EXPECT_TRUE(paused.common.is_paused);

        // A Start and a Toggle from Idle: two snapshots, the second newer, and it is the saved state
        // even after both came back from the broker.
        nolt_timer_stop(d.timer);
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/snapshot").size() == 3; }));
        kelo_delay_ms(500);
        d.broker.clear();
        nolt_timer_start(d.timer, NoltTimerProfileIdNolt);
        nolt_timer_toggle(d.timer);
        ASSERT_TRUE(wait_for([&] { return d.published("nolt/snapshot").size() == 2; }));
        sent = d.published("nolt/snapshot");
        NoltTimerSnapshot started = parse_snapshot(sent[0]), toggled = parse_snapshot(sent[1]);
        EXPECT_GT(toggled.timestamp_ms, started.timestamp_ms);
        EXPECT_FALSE(started.common.is_paused);
        EXPECT_TRUE(toggled.common.is_paused);
        for (const std::string& echo : sent) d.broker.publish(std::string(kDown) + "nolt/snapshot", echo);
        kelo_delay_ms(1000);
        EXPECT_EQ(d.published("nolt/snapshot").size(), 2u);
        NoltTimerSnapshot known = {};
        nolt_timer_get_snapshot(d.timer, &known);
        EXPECT_EQ(known.timestamp_ms, toggled.timestamp_ms);
        auto file = d.file("/ext/apps_data/nolt_timer/state.json");
        ASSERT_TRUE(file);
        EXPECT_TRUE(contains(*file, "\"is_paused\":\ttrue")) << *file;
        EXPECT_TRUE(contains(*file, std::to_string(toggled.timestamp_ms))) << *file;
    });
}

TEST(CloudUsers, ASnapshotFloodWhileTheTimerPublishesEndsWithoutADeadlock) {
    run([](Device& d) {
        d.link();
        storage_fixture::log_take();
        const int64_t stamp = now_ms() - 60000;
        std::string flood;
        for (int i = 0; i < 50; i++) {
            mg_mqtt_opts o = {};
            std::string topic = std::string(kDown) + "nolt/snapshot";
            std::string payload = serialize(simple_snapshot(stamp + i, 600000 - 1000 * i));
            o.topic = mg_str_n(topic.data(), topic.size());
            o.message = mg_str_n(payload.data(), payload.size());
            o.qos = 1;
            flood += packet(mg_mqtt_encode_publish, o, uint16_t(100 + i));
        }
        uint32_t start = kelo_get_tick();
        d.broker.send(flood);
        std::string log;
        // Every message is either taken or dropped, and the service answers again.
        ASSERT_TRUE(wait_for(
            [&] {
                log += storage_fixture::log_take();
                return contains(log, "Timer busy, dropped SetSnapshot");
            },
            10000));
        NoltTimerSnapshot known = {};
        nolt_timer_get_snapshot(d.timer, &known);
        EXPECT_LE(kelo_get_tick() - start, kelo_ms_to_ticks(10000));
        EXPECT_GE(known.timestamp_ms, stamp);
        EXPECT_EQ(mqtt_get_status(d.mqtt), MqttStatusConnectedLinked);
    });
}

TEST(CloudUsers, AStatusBurstAgainstARenameEndsWithoutADeadlockAndTheNameGoesOut) {
    run([](Device& d) {
        d.link();
        ASSERT_TRUE(wait_for([&] { return d.published("state").size() == 1; }));
        // Renames from a thread of their own while the cloud client's thread announces the link over
        // and over: each announcement finds the name service inside its publication or its slot taken.
        std::atomic<bool> renamed{false};
        std::function<void()> renames = [&] {
            for (int i = 0; i < 10; i++) device_name_set(d.name, ("Burst " + std::to_string(i)).c_str());
            renamed = true;
        };
        KeloThread* renamer = kelo_thread_alloc_ex(
            "Renamer", 4096,
            [](void* context) -> int32_t {
                (*static_cast<std::function<void()>*>(context))();
                return 0;
            },
            &renames);
        kelo_thread_start(renamer);
        uint32_t start = kelo_get_tick();
        d.service.run_on_thread([](Mqtt* mqtt) {
            for (int i = 0; i < 50; i++) {
                MqttEvent event = {};
                event.type = MqttEventTypeStatusChanged;
                event.status_changed.status = MqttStatusConnectedLinked;
                mqtt_publish_event(mqtt, &event);
                kelo_delay_ms(1);
            }
        });
        ASSERT_TRUE(wait_for([&] { return renamed.load(); }, 10000));
        kelo_thread_join(renamer);
        kelo_thread_free(renamer);
        EXPECT_LE(kelo_get_tick() - start, kelo_ms_to_ticks(10000));
        ASSERT_TRUE(wait_for([&] { return d.published("state").back() == R"({"name":"Burst 9"})"; }));
        KeloString* name = kelo_string_alloc();
        device_name_get(d.name, name);
        EXPECT_STREQ(kelo_string_get_cstr(name), "Burst 9");
        kelo_string_free(name);
        // Renames publish ten times; the burst adds a few, not one per announcement.
        kelo_delay_ms(1000);
        EXPECT_LT(d.published("state").size(), 1u + 10u + 25u);
    });
}

}  // namespace
