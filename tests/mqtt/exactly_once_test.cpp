// QoS 2 on the MQTT service against the broker peer, in virtual time: a PUBLISH the broker sends again
// with the same packet id before its PUBREL (its PUBREC lost on the way) reaches the application once;
// after the PUBREL the same packet id is a new message. The test plays the broker's side of each
// exchange, so every step is fenced by the device's own answer.
#include "broker_peer.h"
#include "net_fixture.h"

namespace {

using namespace broker_peer;

std::string publish_packet(const std::string& topic, const std::string& payload, uint16_t id, bool dup) {
    mg_mqtt_opts o = {};
    o.topic = mg_str_n(topic.data(), topic.size());
    o.message = mg_str_n(payload.data(), payload.size());
    o.qos = 2;
    std::string bytes = packet(mg_mqtt_encode_publish, o, id);
    if (dup) bytes[0] = static_cast<char>(bytes[0] | 0x08);
    return bytes;
}

std::string pubrel_packet(uint16_t id) {
    struct mg_iobuf io = {};
    mg_mqtt_encode_ack(&io, MQTT_CMD_PUBREL, id);
    std::string bytes(reinterpret_cast<char*>(io.buf), io.len);
    mg_iobuf_free(&io);
    return bytes;
}

void count_delivery(const MqttMessage*, void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST(MqttExactlyOnce, ARepeatBeforeThePubrelIsDroppedAndTheSameIdAfterItIsNew) {
    net_fixture::run([](Storage* storage) {
        prepare_card(storage, kUrl);
        Broker broker;
        Service service;
        Mqtt* mqtt = service.mqtt();
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return broker.count("/up/v1/presence") == 1; })) << storage_fixture::log_take();
        std::atomic<int> deliveries{0};
        service.run_on_thread([&](Mqtt* on_thread) {
            mqtt_subscribe_internal(on_thread, MqttScopeDevice, MqttQosExactlyOnce, "test/once", count_delivery,
                                    &deliveries);
        });
        const std::string topic = device_topic(mqtt, "/down/v1/test/once");
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE " + topic + " qos=2") == 1; }));
        broker.releases_by_test = true;

        const uint16_t id = 7;
        const std::string first = publish_packet(topic, "{\"n\":1}", id, false);
        const std::string again = publish_packet(topic, "{\"n\":1}", id, true);
        // The device answers every PUBLISH with a PUBREC, repeats too (or the broker sends them for
        // ever), and every PUBREL with a PUBCOMP; the count is read once the PUBCOMP is in, after the
        // callbacks of everything the device read before.
        struct Step {
            const char* what;
            std::string bytes;
            std::string answer;
            size_t answers;  // lines of that answer in the broker's log by then
            int delivered;   // checked at PUBCOMP answers, -1 at the others
        };
        const Step steps[] = {
            {"the message", first, "PUBREC 7", 1, -1},
            {"sent again before the PUBREL", again, "PUBREC 7", 2, -1},
            {"its PUBREL", pubrel_packet(id), "PUBCOMP 7", 1, 1},
            {"the same id after the PUBREL", again, "PUBREC 7", 3, -1},
            {"that one's PUBREL", pubrel_packet(id), "PUBCOMP 7", 2, 2},
            {"the PUBREL sent again (a PUBCOMP lost)", pubrel_packet(id), "PUBCOMP 7", 3, 2},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            broker.send(step.bytes);
            ASSERT_TRUE(wait_for([&] { return broker.count(step.answer) == step.answers; }))
                << step.answer << " x" << broker.count(step.answer);
            if (step.delivered >= 0) {
                EXPECT_EQ(deliveries.load(), step.delivered);
            }
        }
        service.wifi(WifiStateDisconnected);
    });
}

}  // namespace
