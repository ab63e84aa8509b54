// HTTP over MQTT on its thread, with the MQTT service (linked, session "S") against a broker peer and a
// web server stand-in on 127.0.0.1:80 of the stack, in virtual time: what reaches the web server, what
// goes back, the refusals, a request nobody waits for and one the web server answers too late.
#include <kelo_log.h>
#include <kelo_record.h>

#include "broker_peer.h"
#include "mqtt_http_proxy.h"
#include "net_fixture.h"

namespace {

using namespace broker_peer;

const char kLinkedState[] =
    R"({"version": 1, "values": {"client_id": "davodav-0011223344556677", "session_id": "S", "user_id": "u-1", )"
    R"("email": "a@b.test", "token": "tok-1"}})";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n{\"api_semver\":\"18.3.0\"}\n";

// The cloud's request: QoS 2 on the session's "http-request", with the properties that are given.
void send_request(Broker& broker, uint16_t id, const std::string& request, const std::string& response_topic,
                  const std::string& correlation) {
    std::vector<mg_mqtt_prop> props;
    if (!response_topic.empty()) {
        mg_mqtt_prop p = {};
        p.id = MQTT_PROP_RESPONSE_TOPIC;
        p.val = mg_str_n(response_topic.data(), response_topic.size());
        props.push_back(p);
    }
    if (!correlation.empty()) {
        mg_mqtt_prop p = {};
        p.id = MQTT_PROP_CORRELATION_DATA;
        p.val = mg_str_n(correlation.data(), correlation.size());
        props.push_back(p);
    }
    const std::string topic = "sessions/S/down/v1/http-request";
    mg_mqtt_opts o = {};
    o.topic = mg_str_n(topic.data(), topic.size());
    o.message = mg_str_n(request.data(), request.size());
    o.qos = 2;
    o.props = props.data();
    o.num_props = props.size();
    broker.send(packet(mg_mqtt_encode_publish, o, id));
}

// The broker, the linked MQTT service, then the proxy once its subscription is in place.
void run(const std::function<void(Broker&)>& body) {
    net_fixture::run([&](Storage* storage) {
        prepare_card(storage, kUrl);
        settings_fixture::write(storage, "/ext/apps_data/mqtt/state.json", kLinkedState);
        kelo_log_set_level(KeloLogLevelTrace);
        Broker broker;
        Service service;
        kelo_record_create(RECORD_MQTT, service.mqtt());
        KeloThread* proxy = kelo_thread_alloc_service("MqttHttpProxySrv", 4096, mqtt_http_proxy_srv, nullptr);
        kelo_thread_set_appid(proxy, "mqtt_http_proxy");
        kelo_thread_start(proxy);
        service.wifi(WifiStateConnected);
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE sessions/S/down/v1/http-request qos=2") == 1; }))
            << storage_fixture::log_take();
        body(broker);
        service.wifi(WifiStateDisconnected);
    });
}

TEST(MqttHttpProxyService, CarriesTheRequestAndRefusesWhatItMayNot) {
    run([](Broker& broker) {
        net_fixture::Peer web(80, {{kResponse, 0, true}}, 2);
        const std::string request = "GET /api/version HTTP/1.1\r\nHost: d\r\nX-Own: kept\r\nConnection: close\r\n\r\n";
        send_request(broker, 1, request, "sessions/S/up/v1/reply/1", "c1");
        ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH sessions/S/up/v1/reply/1 qos=1 ") == 1; }))
            << storage_fixture::log_take();
        EXPECT_EQ(broker.count("PUBLISH sessions/S/up/v1/reply/1 qos=1 " + kResponse), 1u);
        EXPECT_EQ(web.request(), request);  // the caller's bytes, unchanged

        // Refused at once: nothing reaches the web server (a request that did would take its second
        // connection and come back 200). A payload of two requests is refused whole, whatever the second.
        const std::string version = "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n";
        const std::string refused[] = {
            "POST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            "post /api//update/ HTTP/1.1\r\n\r\n",
            "GET /api/status/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n",
            "GET /index.html HTTP/1.1\r\n\r\n",
            "GET /api/version HTTP/1.1\r\nHost: d\r\n",
            version + "POST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nVBUN",
            version + "GET /api/status/ws HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n\r\n",
            version + "GET /api/status HTTP/1.1\r\n\r\n",
            "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /index.html HTTP/1.1\r\n\r\n",
        };
        storage_fixture::log_take();
        uint16_t id = 10;
        for (const std::string& r : refused) {
            const std::string topic = "sessions/S/up/v1/reply/" + std::to_string(id);
            send_request(broker, id++, r, topic, "c");
            ASSERT_TRUE(wait_for([&] { return broker.count("PUBLISH " + topic + " qos=1 ") == 1; })) << r;
            EXPECT_EQ(broker.count("PUBLISH " + topic + " qos=1 HTTP/1.1 422 Unprocessable Entity\r\n\r\n"), 1u) << r;
        }
        EXPECT_NE(storage_fixture::log_take().find("[MqttHttpProxy] \x1b[0mBad request"), std::string::npos);

        // Without correlation data the request runs (the web server's second connection) but nothing comes back.
        broker.clear();
        send_request(broker, 20, request, "sessions/S/up/v1/reply/20", "");
        web.join();
        kelo_delay_ms(3000);
        EXPECT_EQ(broker.count("reply/20"), 0u);
        send_request(broker, 21, "POST /api/update HTTP/1.1\r\n\r\n", "", "c");
        kelo_delay_ms(2000);
        EXPECT_EQ(broker.count("PUBLISH sessions/S/up/v1"), 0u);
    });
}

TEST(MqttHttpProxyService, AnAnswerLaterThanFiveSecondsIsDropped) {
    run([](Broker& broker) {
        net_fixture::Peer web(80, {{"", 6000}, {kResponse, 0, true}});
        storage_fixture::log_take();
        uint32_t start = kelo_get_tick();
        send_request(broker, 1, "GET /api/slow HTTP/1.1\r\n\r\n", "sessions/S/up/v1/reply/1", "c1");
        std::string log;
        ASSERT_TRUE(wait_for([&] {
            log += storage_fixture::log_take();
            return log.find("HTTP connection closed") != std::string::npos;
        }));
        uint32_t closed = kelo_get_tick() - start;
        EXPECT_GE(closed, kelo_ms_to_ticks(5000));
        EXPECT_LT(closed, kelo_ms_to_ticks(6000));
        EXPECT_NE(log.find("HTTP timeout"), std::string::npos);
        web.join();
        kelo_delay_ms(1000);
        EXPECT_EQ(broker.count("reply/1"), 0u);
    });
}

}  // namespace
