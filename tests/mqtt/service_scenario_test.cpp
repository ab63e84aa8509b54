// The MQTT service on its thread against a broker peer of the test on the stack's loop interface, in
// virtual time: what the broker sees at connect, the subscriptions at link and unlink, goodbyes at
// deliberate closes, profile changes, Wi-Fi, the CA bundle, keep-alive and a stalled broker.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_mutex.h>
#include <kelo_thread.h>
#include <memmgr.h>
#include <mqtt_i.h>
#include <network.h>
#include <settings_fixture.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "lwip/api.h"
#include "net_fixture.h"

namespace {

// Only the level in front of the serial. device_topic puts the serial the service holds right
// after it, so the slash has to stay.
const char kSerial[] = "devices/";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using broker_peer::Broker;

// The service on a thread of application "mqtt", polled until the test ends.
class Service {
public:
    // The application id is set before the start, so main runs under it from its first call. The
    // constructor returns only once main has stored mqtt_, so mqtt() is not null for the tests.
    Service() {
        thread_ = kelo_thread_alloc_ex("MqttSrv", 8192, main, this);
        kelo_thread_set_appid(thread_, "mqtt");
        kelo_thread_start(thread_);
        while (!mqtt_) kelo_delay_ms(10);
    }
    ~Service() {
        stop_ = true;
        // stop_ is set first, then this message wakes the poll. Without it the thread would notice
        // stop_ only when its current poll of up to MQTT_POLL_MS ends, and the join would wait
        // that long.
        wifi(WifiStateDisconnected);
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
    }
    Mqtt* mqtt() { return mqtt_; }
    // What the Wi-Fi service's subscriber posts.
    void wifi(WifiState state) {
        MqttApiMessage message = {};
        message.type = MqttApiMessageTypeWifiState;
        message.data.wifi_state.state = uint8_t(state);
        Mqtt* mqtt = mqtt_;
        // The state goes through the manager's wakeup because this runs on the test's thread,
        // while connections are handled on the thread that polls. The message may live on the
        // stack, as its bytes are sent, not its address.
        mg_wakeup(&mqtt->mgr, mqtt->api_connection_id, &message, sizeof(message));
    }

private:
    static int32_t main(void* context) {
        Service* s = static_cast<Service*>(context);
        Mqtt* mqtt = mqtt_alloc();
        // Stored only after mqtt_alloc has returned. This is what releases the constructor, so the
        // other thread does not see a half-built record.
        s->mqtt_ = mqtt;
        while (!s->stop_) mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
        mqtt_connection_close(mqtt, false);
        // The close needs further polls to get its goodbye out and to clear conn. The bound of 20
        // polls of up to 10 ms, about 200 ms, keeps a broker that does not answer from hanging the
        // join.
        for (int i = 0; i < 20 && mqtt->conn; i++) mg_mgr_poll(&mqtt->mgr, 10);
        // Comes after the last poll, which still uses the network stack from this thread.
        network_deinit_current_thread(nullptr);
        return 0;
    }
    KeloThread* thread_;
    // Written once by the service thread and read by the test's thread, hence atomic. Null means
    // that main has not got past mqtt_alloc yet.
    std::atomic<Mqtt*> mqtt_{nullptr};
    std::atomic<bool> stop_{false};
};

// Checks every 20 ms and once more at the deadline, so the default 20000 ms gives up to 1001
// calls. The condition runs many times: one that consumes something, such as the log, sees only
// what is new since its last call.
bool wait_for(const std::function<bool()>& done, uint32_t ms = 20000) {
    for (uint32_t waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        kelo_delay_ms(20);
    }
    return done();
}

void prepare_card(Storage* storage, const std::string& url, bool ca_bundle = true) {
    // Parents stand before their children, because a directory can be made only inside one that
    // exists.
    for (const char* dir : {"/ext/apps_data", "/ext/apps_data/mqtt", "/ext/apps_assets", "/ext/apps_assets/ca"}) {
        storage_simply_mkdir(storage, dir);
    }
    // The URL is pasted into the JSON unescaped, so it must not hold quotes or backslashes. An
    // empty one gives a custom profile with no address.
    settings_fixture::write(storage, "/ext/apps_data/mqtt/settings.json",
                            R"({"version": 1, "values": {"profile": "custom", "custom_url": ")" + url + "\"}}");
    if (ca_bundle) settings_fixture::write(storage, MQTT_CA_BUNDLE_PATH, "# test bundle\n");
}

const std::string kUrl = "mqtt://127.0.0.1:1883";

// The rest must begin with a slash: serial 0011 and "/down/v1/link/otp" give
// "devices/0011/down/v1/link/otp".
std::string device_topic(Mqtt* mqtt, const std::string& rest) {
    return std::string(kSerial) + kelo_string_get_cstr(mqtt->device_serial) + rest;
}

// Takes one service through three connections: unlinked, linked by a token, and unlinked again by
// "gone". The broker's log is cleared before each trigger, so index 0 is the first thing the
// service does in response.
TEST(MqttService, LinkAndUnlinkSwitchTheSubscriptionsAndSayGoodbye) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        kelo_log_set_level(KeloLogLevelDebug);
        Broker broker;
        Service service;
        Mqtt* mqtt = service.mqtt();
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusNotConnected);
        service.wifi(WifiStateConnected);
        // Presence is the last packet of the connect sequence, so once a PUBLISH is there the
        // CONNECT and both SUBSCRIBEs are already at indexes 0 to 2.
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH") >= 1; })) << storage_fixture::log_take();
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusConnectedNotLinked);
        std::vector<std::string> log = broker.log();
        ASSERT_GE(log.size(), 4u);
        // A plain custom broker gets no password (and the unlinked device has no token yet).
        const std::string serial = kelo_string_get_cstr(mqtt->device_serial);
        // Only the prefix is compared, because the rest of the client id is random.
        EXPECT_TRUE(contains(log[0], "CONNECT id=davodav-")) << log[0];
        EXPECT_TRUE(contains(log[0], " will=devices/" + serial +
                                         "/up/v1/presence payload={\"status\":\"offline\"}"
                                         " will_qos=1 delay=0 user=DavoDav device " +
                                         serial + " nopass ka=600 clean"))
            << log[0];
        EXPECT_EQ(log[1], "SUBSCRIBE " + device_topic(mqtt, "/down/v1/link/otp") + " qos=2");
        EXPECT_EQ(log[2], "SUBSCRIBE " + device_topic(mqtt, "/down/v1/link/token") + " qos=2");
        EXPECT_TRUE(contains(log[3], "PUBLISH " + device_topic(mqtt, "/up/v1/presence") + " qos=1 {")) << log[3];
        EXPECT_TRUE(contains(log[3], "\"api_version\":\"18.3.0\",\"status\":\"online\"}")) << log[3];

        // Session publishes are refused while unlinked; the link code request goes out with QoS 2.
        storage_fixture::log_take();
        EXPECT_FALSE(mqtt_publish(mqtt, MqttQosAtLeastOnce, "nolt/snapshot", "{}", 2));
        // The message prints enum values: 1 is the session scope and 2 is connected but not
        // linked, the status checked above.
        EXPECT_TRUE(contains(storage_fixture::log_take(), "Unable to publish: scope: 1, status: 2"));
        EXPECT_TRUE(mqtt_request_link_pin(mqtt));
        ASSERT_TRUE(wait_for([&] { return broker.count("link/request qos=2 {}") == 1; }));
        // Cleared before the token is sent, so that the goodbye it causes lands at index 0.
        broker.clear();
        broker.publish(device_topic(mqtt, "/down/v1/link/token"),
                       R"({"session_id":"s-1","token":"tok-1","email":"a@b.test","user_id":"u-1"})", 2);
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE sessions/s-1/down/v1/gone qos=1") == 1; }))
            << storage_fixture::log_take();
        log = broker.log();
        // The deliberate close says goodbye before the reconnect, so no will goes out.
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[0], "DISCONNECT 0");
        EXPECT_EQ(log[1], "CLOSE");
        EXPECT_TRUE(contains(log[2], "CONNECT id=davodav-")) << log[2];
        // The linked connection leaves the link topics alone. The clear above removed the
        // subscriptions of the first connection, so this count covers the new one only.
        EXPECT_EQ(broker.count("SUBSCRIBE devices/"), 0u);
        // Presence still goes out on the device topic, as the will does.
        ASSERT_TRUE(wait_for([&] { return broker.count("/up/v1/presence qos=1") == 1; }));
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusConnectedLinked);
        // The same call that was refused before the link. It now goes out, with "nolt/snapshot"
        // placed under sessions/s-1/up/v1/.
        EXPECT_TRUE(mqtt_publish(mqtt, MqttQosAtLeastOnce, "nolt/snapshot", "{}", 2));
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH sessions/s-1/up/v1/nolt/snapshot qos=1") == 1; }));

        // "gone" unlinks: goodbye, a new client id, the device topics again.
        broker.clear();
        broker.publish("sessions/s-1/down/v1/gone", "{}");
        // Two, because an unlinked connection subscribes to both link/otp and link/token.
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE devices/") == 2; })) << storage_fixture::log_take();
        log = broker.log();
        EXPECT_EQ(log[0], "DISCONNECT 0");
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusConnectedNotLinked);
        EXPECT_EQ(broker.count("sessions/"), 0u);
        service.wifi(WifiStateDisconnected);
    });
}

TEST(MqttService, ProfileChangeReconnectsAndAnEmptyCustomUrlStaysInError) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        Broker broker;
        Service service;
        Mqtt* mqtt = service.mqtt();
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH") >= 1; }));
        broker.clear();
        // The URL is the one already in use, which shows that setting a profile reconnects even
        // when nothing differs.
        mqtt_set_profile(mqtt, MqttProfileIdCustom, kUrl.c_str());
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH") >= 1; }));
        std::vector<std::string> log = broker.log();
        EXPECT_EQ(log[0], "DISCONNECT 0");
        // Index 1 is the CLOSE that follows the goodbye, so the new CONNECT comes third.
        EXPECT_TRUE(contains(log[2], "CONNECT id=")) << log[2];

        // Losing Wi-Fi does not close the connection.
        service.wifi(WifiStateDisconnected);
        kelo_delay_ms(5000);
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusConnectedNotLinked);

        // An empty URL: Error, with no attempt until Wi-Fi goes and comes back.
        service.wifi(WifiStateConnected);
        mqtt_set_profile(mqtt, MqttProfileIdCustom, "");
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(mqtt) == MqttStatusError; }));
        // Filled beforehand, so that the empty result proves the getter overwrote it.
        KeloString* url = kelo_string_alloc_set_str("left");
        EXPECT_EQ(mqtt_get_profile(mqtt, url), MqttProfileIdCustom);
        EXPECT_STREQ(kelo_string_get_cstr(url), "");
        kelo_string_free(url);
        // Longer than the longest reconnect delay of 60 s, so a retry timer left running would
        // have fired by now.
        kelo_delay_ms(70000);
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusError);
        // A profile change now finds no connection: it only saves.
        mqtt_set_profile(mqtt, MqttProfileIdCustom, kUrl.c_str());
        kelo_delay_ms(3000);
        EXPECT_EQ(mqtt_get_status(mqtt), MqttStatusError);
        // Both messages are needed: the saved URL is picked up when Wi-Fi comes back, not when it
        // is saved.
        service.wifi(WifiStateDisconnected);
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(mqtt) == MqttStatusConnectedNotLinked; }));
    });
}

TEST(MqttService, NoCaBundleIsAnErrorForEveryProfile) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl, false);
        Broker broker;
        Service service;
        storage_fixture::log_take();
        service.wifi(WifiStateConnected);
        // Each call takes the log and empties it, so the text is looked for only in what was
        // written since the previous check.
        ASSERT_TRUE(wait_for([&] { return contains(storage_fixture::log_take(), "CA bundle file error: "); }));
        // Outlasts the first reconnect delay of 2 s, so a retry would show up as a CONNECT. The
        // URL is plain mqtt, yet the bundle is still required.
        kelo_delay_ms(3000);
        EXPECT_EQ(broker.count("CONNECT"), 0u) << "the credentials never leave";
        service.wifi(WifiStateDisconnected);
    });
}

TEST(MqttService, RefusedLoginsBackOffAndAConnackResetsTheDelay) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        Broker broker;
        // Set before the service starts, so the very first CONNECT is already refused.
        broker.refuse = 3;
        Service service;
        Mqtt* mqtt = service.mqtt();
        storage_fixture::log_take();
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(mqtt) == MqttStatusConnectedNotLinked; }, 60000));
        EXPECT_TRUE(contains(storage_fixture::log_take(), "MQTT Connect error, code 0x87"));
        // A close by the network: the will stays, and the next attempt waits 2 s again.
        broker.drop = true;
        // The fifth CONNECT is the one after the drop: three were refused and the fourth was
        // accepted.
        ASSERT_TRUE(wait_for([&] { return broker.connect_ticks.size() == 5; }, 60000));
        std::vector<uint32_t> t = broker.connect_ticks;
        const uint32_t expected[] = {2000, 4000, 8000};
        for (size_t i = 0; i < 3; i++) {
            // Measured from CONNECT to CONNECT, so it holds the delay plus the time to be refused
            // and to connect again. The 1500 ms on top allow for that: the second gap must lie
            // between 4000 and 5500 ms.
            uint32_t gap = t[i + 1] - t[i];
            EXPECT_GE(gap, kelo_ms_to_ticks(expected[i])) << i;
            EXPECT_LE(gap, kelo_ms_to_ticks(expected[i] + 1500)) << i;
        }
        // Had the accepted login not reset the delay, this gap would be 16 s, the next step after
        // 8 s.
        EXPECT_GE(t[4] - broker.drop_tick, kelo_ms_to_ticks(2000));
        EXPECT_LE(t[4] - broker.drop_tick, kelo_ms_to_ticks(3500));
        EXPECT_EQ(broker.count("DISCONNECT"), 0u);
        // Three refused connections and the dropped one. The fifth is still open.
        EXPECT_EQ(broker.count("CLOSE"), 4u);
        service.wifi(WifiStateDisconnected);
    });
}

TEST(MqttService, ServerKeepAliveSetsThePingInterval) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        // The broker's keep-alive of 30 s has to win over the 600 s the service asks for in its
        // CONNECT.
        Broker broker(30);
        Service service;
        service.wifi(WifiStateConnected);
        // Three pings 30 s apart need about 90 s. At the requested 600 s none would arrive within
        // this limit.
        ASSERT_TRUE(wait_for([&] { return broker.pings >= 3; }, 120000));
        std::vector<uint32_t> ticks = broker.ping_ticks;
        for (size_t i = 1; i < 3; i++) {
            uint32_t gap = ticks[i] - ticks[i - 1];
            EXPECT_GE(gap, kelo_ms_to_ticks(29000)) << i;
            EXPECT_LE(gap, kelo_ms_to_ticks(31500)) << i;
        }
        service.wifi(WifiStateDisconnected);
    });
}

TEST(MqttService, AStalledBrokerFillsTheSendBufferThenPublishesAreDropped) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        Broker broker;
        Service service;
        Mqtt* mqtt = service.mqtt();
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH") >= 1; }));
        // Link, so Session publishes are allowed.
        broker.publish(device_topic(mqtt, "/down/v1/link/token"),
                       R"({"session_id":"s-1","token":"tok-1","email":"a@b.test","user_id":"u-1"})", 2);
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(mqtt) == MqttStatusConnectedLinked; }));
        broker.quiet = true;
        // Taken once linked and before anything is queued, as the level the heap must return to at
        // the end.
        size_t heap = memmgr_get_free_heap();
        broker.stalled = true;
        storage_fixture::log_take();
        std::string chunk(4000, 'x');
        bool dropped = false;
        // Stops at the first refusal. The bound of 200 chunks, 800000 bytes, ends the loop if the
        // buffer never fills.
        for (int i = 0; i < 200 && !dropped; i++) {
            dropped = !mqtt_publish(mqtt, MqttQosAtMostOnce, "bulk", chunk.data(), chunk.size());
        }
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(contains(storage_fixture::log_take(), "Dropping 4000 bytes from topic 'bulk'"));
        // Once the broker reads again the queue drains, the close frees it, and the heap is back.
        mqtt_set_profile(mqtt, MqttProfileIdCustom, "");
        broker.stalled = false;
        // The log was not cleared in this test: the first CLOSE comes from the reconnect at link,
        // the second from the empty URL. Waiting for both conditions makes sure the connection is
        // gone before the heap is read.
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(mqtt) == MqttStatusError && broker.count("CLOSE") == 2; }));
        // Allows the heap to end up to 512 bytes lower than it was.
        EXPECT_GE(memmgr_get_free_heap() + 512, heap);
    });
}

}  // namespace
