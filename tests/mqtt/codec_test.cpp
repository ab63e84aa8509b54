// The MQTT 5 packet codec: what the client writes decodes back, what a broker sends is taken or refused
// by its framing, properties iterate in order, and the topic matcher captures the rest.
#include <gtest/gtest.h>
#include <mg_mqtt.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string text(struct mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }

Bytes take(struct mg_iobuf* io) {
    Bytes out(io->buf, io->buf + io->len);
    mg_iobuf_free(io);
    return out;
}

int parse(const Bytes& b, struct mg_mqtt_message* m) { return mg_mqtt_parse(b.data(), b.size(), m); }

std::vector<struct mg_mqtt_prop> props_of(const struct mg_mqtt_message& m) {
    std::vector<struct mg_mqtt_prop> out;
    struct mg_mqtt_prop prop;
    for (size_t ofs = mg_mqtt_next_prop(&m, &prop, 0); ofs; ofs = mg_mqtt_next_prop(&m, &prop, ofs)) {
        out.push_back(prop);
    }
    return out;
}

TEST(MqttCodec, ConnectCarriesWillCredentialsAndKeepAlive) {
    struct mg_mqtt_prop will_delay = {MQTT_PROP_WILL_DELAY_INTERVAL, 0, {}, {}};
    struct mg_mqtt_opts opts = {};
    opts.user = mg_str("DavoDav device 00112233");
    opts.pass = mg_str("tok");
    opts.client_id = mg_str("davodav-0123");
    opts.topic = mg_str("devices/x/up/v1/presence");
    opts.message = mg_str("{\"status\":\"offline\"}");
    opts.qos = 1;
    opts.keepalive = 600;
    opts.clean = true;
    opts.will_props = &will_delay;
    opts.num_will_props = 1;
    struct mg_iobuf io = {};
    mg_mqtt_encode_connect(&io, &opts);
    Bytes b = take(&io);
    struct mg_mqtt_message m;
    ASSERT_EQ(parse(b, &m), MQTT_OK);
    EXPECT_EQ(m.cmd, MQTT_CMD_CONNECT);
    // Variable header: name, level 5, flags user|pass|will QoS 1|will|clean, keep-alive 600.
    EXPECT_EQ(b[2 + 6], 5);
    EXPECT_EQ(b[2 + 7], 0x80 | 0x40 | 0x08 | 0x04 | 0x02);
    EXPECT_EQ(b[2 + 8] << 8 | b[2 + 9], 600);
    // Payload: client id, will properties (one: delay 0), will topic, will payload, user, password.
    std::string payload = text(m.data);
    EXPECT_EQ(payload.substr(2, 12), "davodav-0123");
    std::string will_props = payload.substr(14, 6);
    EXPECT_EQ(will_props, std::string("\x05\x18\x00\x00\x00\x00", 6));
    EXPECT_NE(payload.find("devices/x/up/v1/presence"), std::string::npos);
    EXPECT_NE(payload.find("{\"status\":\"offline\"}"), std::string::npos);
    EXPECT_EQ(payload.substr(payload.size() - 5), std::string("\x00\x03tok", 5));

    // Without a password or user, their flags and fields are left out.
    opts.pass = mg_str("");
    opts.user = mg_str("");
    mg_mqtt_encode_connect(&io, &opts);
    b = take(&io);
    ASSERT_EQ(parse(b, &m), MQTT_OK);
    EXPECT_EQ(b[2 + 7] & 0xc0, 0);
    EXPECT_EQ(text(m.data).find("tok"), std::string::npos);
}

TEST(MqttCodec, EachPacketTypeBothWays) {
    struct mg_iobuf io = {};
    struct mg_mqtt_message m;
    struct mg_mqtt_prop props[] = {
        {MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 3600, {}, {}},
        {MQTT_PROP_RESPONSE_TOPIC, 0, {}, mg_str("sessions/abc/up/v1/reply/7")},
        {MQTT_PROP_CORRELATION_DATA, 0, {}, mg_str("c-42")},
    };
    for (uint8_t qos = 0; qos <= 2; qos++) {
        struct mg_mqtt_opts opts = {};
        opts.topic = mg_str("a/b");
        opts.message = mg_str("hello");
        opts.qos = qos;
        opts.props = props;
        opts.num_props = 3;
        mg_mqtt_encode_publish(&io, &opts, qos ? 7 : 0);
        Bytes b = take(&io);
        ASSERT_EQ(parse(b, &m), MQTT_OK) << int(qos);
        EXPECT_EQ(m.cmd, MQTT_CMD_PUBLISH);
        EXPECT_EQ(m.qos, qos);
        EXPECT_EQ(m.id, qos ? 7 : 0);
        EXPECT_EQ(text(m.topic), "a/b");
        EXPECT_EQ(text(m.data), "hello");
        auto got = props_of(m);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].id, 0x02);
        EXPECT_EQ(got[0].iv, 3600u);
        EXPECT_EQ(got[1].id, 0x08);
        EXPECT_EQ(text(got[1].val), "sessions/abc/up/v1/reply/7");
        EXPECT_EQ(got[2].id, 0x09);
        EXPECT_EQ(text(got[2].val), "c-42");
    }
    for (uint8_t cmd : {MQTT_CMD_PUBACK, MQTT_CMD_PUBREC, MQTT_CMD_PUBREL, MQTT_CMD_PUBCOMP}) {
        mg_mqtt_encode_ack(&io, cmd, 0x1234);
        Bytes b = take(&io);
        ASSERT_EQ(parse(b, &m), MQTT_OK) << int(cmd);
        EXPECT_EQ(m.cmd, cmd);
        EXPECT_EQ(m.id, 0x1234);
    }
    for (uint8_t cmd : {MQTT_CMD_PINGREQ, MQTT_CMD_PINGRESP}) {
        mg_mqtt_encode_empty(&io, cmd);
        Bytes b = take(&io);
        EXPECT_EQ(b.size(), 2u);
        ASSERT_EQ(parse(b, &m), MQTT_OK);
        EXPECT_EQ(m.cmd, cmd);
    }
    struct mg_mqtt_opts sub = {};
    sub.topic = mg_str("devices/x/down/v1/link/otp");
    sub.qos = 2;
    mg_mqtt_encode_subscribe(&io, &sub, 9);
    Bytes b = take(&io);
    ASSERT_EQ(parse(b, &m), MQTT_OK);
    EXPECT_EQ(m.cmd, MQTT_CMD_SUBSCRIBE);
    EXPECT_EQ(b[0], 0x82);
    EXPECT_EQ(m.id, 9);
    EXPECT_EQ(text(m.data), std::string("\x00\x1a", 2) + "devices/x/down/v1/link/otp" + "\x02");
    mg_mqtt_encode_disconnect(&io, 0);
    b = take(&io);
    EXPECT_EQ(b, (Bytes{0xe0, 0x01, 0x00}));
    ASSERT_EQ(parse(b, &m), MQTT_OK);
    EXPECT_EQ(m.cmd, MQTT_CMD_DISCONNECT);

    // What only a broker sends.
    struct Case {
        Bytes packet;
        uint8_t cmd;
        uint8_t ack;
        uint16_t id;
    };
    const Case broker[] = {
        {{0x20, 0x03, 0x00, 0x00, 0x00}, MQTT_CMD_CONNACK, 0x00, 0},
        {{0x20, 0x02, 0x00, 0x87}, MQTT_CMD_CONNACK, 0x87, 0},
        {{0x20, 0x06, 0x01, 0x00, 0x03, 0x13, 0x00, 0x1e}, MQTT_CMD_CONNACK, 0x00, 0},
        {{0x90, 0x04, 0x00, 0x05, 0x00, 0x01}, MQTT_CMD_SUBACK, 0, 5},
        {{0x90, 0x05, 0x00, 0x05, 0x00, 0x02, 0x80}, MQTT_CMD_SUBACK, 0, 5},
        {{0xb0, 0x04, 0x00, 0x05, 0x00, 0x00}, MQTT_CMD_UNSUBACK, 0, 5},
        {{0x40, 0x03, 0x00, 0x05, 0x10}, MQTT_CMD_PUBACK, 0x10, 5},
        {{0xe0, 0x00}, MQTT_CMD_DISCONNECT, 0, 0},
        {{0xe0, 0x02, 0x8e, 0x00}, MQTT_CMD_DISCONNECT, 0x8e, 0},
    };
    for (const auto& c : broker) {
        ASSERT_EQ(parse(c.packet, &m), MQTT_OK) << int(c.packet[0]);
        EXPECT_EQ(m.cmd, c.cmd);
        EXPECT_EQ(m.ack, c.ack);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.dgram.len, c.packet.size());
    }
    // The Server Keep Alive of the third CONNACK.
    ASSERT_EQ(parse(broker[2].packet, &m), MQTT_OK);
    auto got = props_of(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, MQTT_PROP_SERVER_KEEP_ALIVE);
    EXPECT_EQ(got[0].iv, 30u);
    // The SUBACK's reason is its last byte.
    ASSERT_EQ(parse(broker[4].packet, &m), MQTT_OK);
    EXPECT_EQ(uint8_t(m.dgram.buf[m.dgram.len - 1]), 0x80);
}

TEST(MqttCodec, RemainingLengthOfOneToFourBytes) {
    struct mg_iobuf io = {};
    struct mg_mqtt_message m;
    // Payload sizes whose remaining length needs 1, 2, 3 bytes (4 bytes: checked on the header alone).
    struct Case {
        size_t payload;
        size_t header;
    };
    for (const Case& c : {Case{100, 2}, Case{200, 3}, Case{20000, 4}}) {
        std::string data(c.payload, 'x');
        struct mg_mqtt_opts opts = {};
        opts.topic = mg_str("t");
        opts.message = mg_str_n(data.data(), data.size());
        mg_mqtt_encode_publish(&io, &opts, 0);
        Bytes b = take(&io);
        EXPECT_EQ(b.size(), c.header + 3 + 1 + c.payload);
        ASSERT_EQ(parse(b, &m), MQTT_OK);
        EXPECT_EQ(m.data.len, c.payload);
        // Every shorter prefix asks for more.
        for (size_t cut : {size_t(1), c.header, b.size() - 1}) {
            EXPECT_EQ(mg_mqtt_parse(b.data(), cut, &m), MQTT_INCOMPLETE) << cut;
        }
    }
    // Four length bytes: 2 MiB announced, more than the receive buffer can hold: refused at once.
    Bytes four = {0x30, 0x80, 0x80, 0x80, 0x01};
    EXPECT_EQ(parse(four, &m), MQTT_MALFORMED);
    Bytes four_short = {0x30, 0x80, 0x80, 0x01};
    EXPECT_EQ(parse(four_short, &m), MQTT_INCOMPLETE);
    // A fifth length byte does not exist.
    Bytes five = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
    EXPECT_EQ(parse(five, &m), MQTT_MALFORMED);
}

TEST(MqttCodec, MalformedPacketsAreRefused) {
    struct mg_mqtt_message m;
    const Bytes cases[] = {
        {0x00, 0x00},                                     // type 0
        {0x62, 0x01, 0x00},                               // PUBREL id cut short
        {0x60, 0x02, 0x00, 0x01},                         // PUBREL without its flags
        {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x00},        // PUBLISH QoS 3
        {0x30, 0x03, 0x00, 0x05, 'a'},                    // topic longer than the packet
        {0x32, 0x04, 0x00, 0x01, 'a', 0x00},              // QoS 1 without a whole packet id
        {0x32, 0x06, 0x00, 0x01, 'a', 0x00, 0x00, 0x00},  // packet id 0
        {0x30, 0x05, 0x00, 0x01, 'a', 0x05, 0x02},        // properties longer than the packet
        {0x30, 0x06, 0x00, 0x01, 'a', 0x02, 0x02, 0x00},  // a property cut short
        {0x30, 0x06, 0x00, 0x01, 'a', 0x02, 0x7f, 0x00},  // an unknown property id
        {0xc0, 0x01, 0x00},                               // PINGREQ with a body
        {0x20, 0x01, 0x00},                               // CONNACK cut short
        {0x20, 0x03, 0x02, 0x00, 0x00},                   // CONNACK reserved flags
        {0x20, 0x04, 0x00, 0x00, 0x00, 0x00},             // CONNACK trailing byte
        {0x90, 0x03, 0x00, 0x01, 0x00},                   // SUBACK without a reason
        {0x40, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00},       // PUBACK trailing bytes
    };
    for (const auto& b : cases) EXPECT_EQ(parse(b, &m), MQTT_MALFORMED) << int(b[0]) << " " << b.size();
}

TEST(MqttCodec, PropertyIteratorStopsAtMalformedAndEnd) {
    // A hand-built PUBLISH with a varint, a string pair and a two-byte property.
    Bytes b = {0x30, 0x00, 0x00, 0x01, 't', 0x0d, 0x0b, 0x81, 0x01, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', 0x23, 0x00};
    b.push_back(0x05);  // the Topic Alias value's second byte (properties end here), then the payload
    b.push_back('p');
    b[1] = uint8_t(b.size() - 2);
    struct mg_mqtt_message m;
    ASSERT_EQ(parse(b, &m), MQTT_OK);
    auto got = props_of(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].iv, 129u);
    EXPECT_EQ(text(got[1].key), "k");
    EXPECT_EQ(text(got[1].val), "v");
    EXPECT_EQ(got[2].iv, 5u);
    EXPECT_EQ(text(m.data), "p");
    // No properties at all.
    Bytes none = {0x30, 0x04, 0x00, 0x01, 't', 0x00};
    ASSERT_EQ(parse(none, &m), MQTT_OK);
    EXPECT_TRUE(props_of(m).empty());
}

TEST(MqttTopicMatch, StarsHashesAndTheCapturedRest) {
    struct Case {
        const char* topic;
        const char* pattern;
        bool match;
        const char* rest;
    };
    const Case cases[] = {
        {"sessions/abc/down/v1/nolt/snapshot", "*/*/down/v1/#", true, "nolt/snapshot"},
        {"devices/0011/down/v1/link/otp", "*/*/down/v1/#", true, "link/otp"},
        {"sessions/abc/up/v1/reply/7", "sessions/*/up/v1/#", true, "reply/7"},
        {"sessions/abc/down/v1/", "*/*/down/v1/#", true, ""},
        {"a/b/c/down/v1/x", "*/*/down/v1/#", false, nullptr},
        {"sessions/abc/down/v2/x", "*/*/down/v1/#", false, nullptr},
        {"nolt/snapshot", "*/*/down/v1/#", false, nullptr},
        {"reply/7", "sessions/*/up/v1/#", false, nullptr},
        {"a/b", "a/b", true, ""},
        {"a/b", "a/*", true, ""},
        {"a/b/c", "a/*", false, nullptr},
    };
    for (const auto& c : cases) {
        struct mg_str rest = {nullptr, 0};
        EXPECT_EQ(mg_mqtt_match(mg_str(c.topic), mg_str(c.pattern), &rest), c.match) << c.topic;
        if (c.match) {
            EXPECT_EQ(text(rest), c.rest) << c.topic;
        }
    }
}

}  // namespace
