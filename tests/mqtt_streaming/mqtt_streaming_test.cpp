// What a stream request's body gives as a rate limit, the expiry in timer milliseconds, and the MQTT
// thread's queueing, which never waits and lets the last request win.
#include <gtest/gtest.h>
#include <mqtt_streaming_i.h>

#include <cstring>
#include <string>

#include "firmware_fixture.h"
#include "json_nesting.h"

namespace {

TEST(MqttStreaming, RateLimitFromTheBody) {
    struct Case {
        const char* body;
        uint32_t period_ms;
        uint32_t max_count;
    };
    // Both values round to the nearest integer with halves going up: 2.5 gives 3, 1.49 gives 1,
    // and 0.0005 s is 0.5 ms and gives 1. A count that rounds to 0, a negative number, a string or
    // a missing field clears the period too, so no half-filled limit comes back. Huge numbers stop
    // at UINT32_MAX instead of wrapping. A zero interval keeps its count, as the last row shows.
    const Case cases[] = {
        {R"({"message_limits":{"max_count":2,"interval_s":1.5}})", 1500, 2},
        {R"({"message_limits":{"max_count":0.5,"interval_s":0.0005}})", 1, 1},
        {R"({"message_limits":{"max_count":2.5,"interval_s":0.25}})", 250, 3},
        {R"({"message_limits":{"max_count":1.49,"interval_s":1}})", 1000, 1},
        {R"({"message_limits":{"max_count":0,"interval_s":5}})", 0, 0},
        {R"({"message_limits":{"max_count":0.4,"interval_s":5}})", 0, 0},
        {R"({"message_limits":{"max_count":-1,"interval_s":1}})", 0, 0},
        {R"({"message_limits":{"max_count":1,"interval_s":-0.5}})", 0, 0},
        {R"({"message_limits":{"max_count":"2","interval_s":1}})", 0, 0},
        {R"({"message_limits":{"interval_s":1}})", 0, 0},
        {R"({"max_count":2,"interval_s":1})", 0, 0},
        {R"({"message_limits":{"max_count":2,"interval_s":1})", 0, 0},
        {"not json", 0, 0},
        {R"({"message_limits":{"max_count":1e12,"interval_s":1e12}})", UINT32_MAX, UINT32_MAX},
        {R"({"message_limits":{"max_count":1,"interval_s":0}})", 0, 1},
    };
    for (const Case& c : cases) {
        // The length leaves out the terminator, so the parser gets the body as a payload with a
        // size, not as a C string.
        RateLimiterLimit limit =
            mqtt_streaming_parse_rate_limit(reinterpret_cast<const uint8_t*>(c.body), std::strlen(c.body));
        EXPECT_EQ(limit.period_ms, c.period_ms) << c.body;
        EXPECT_EQ(limit.max_packet_count, c.max_count) << c.body;
    }
    // A payload nested past the limit is not parsed: no limit.
    for (int depth : {JSON_LIMIT_MAX_DEPTH, JSON_LIMIT_MAX_DEPTH + 1}) {
        // The same limit sits in both bodies and only the depth differs, so zeros at one level
        // deeper come from the nesting alone; the maximum depth itself is still accepted.
        const std::string body = json_nested_object(depth, R"("message_limits":{"max_count":2,"interval_s":1.5}})");
        RateLimiterLimit limit =
            mqtt_streaming_parse_rate_limit(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        EXPECT_EQ(limit.period_ms, depth <= JSON_LIMIT_MAX_DEPTH ? 1500u : 0u) << depth;
        EXPECT_EQ(limit.max_packet_count, depth <= JSON_LIMIT_MAX_DEPTH ? 2u : 0u) << depth;
    }
}

TEST(MqttStreaming, ExpiryInTimerMilliseconds) {
    EXPECT_EQ(mqtt_streaming_expiry_ms(10), 10000u);
    EXPECT_EQ(mqtt_streaming_expiry_ms(60), 60000u);
    // The largest whole second that fits: 4294967 * 1000 is 4294967000, below 4294967295. One
    // second more would be 4294968000, so the result stays at the maximum.
    EXPECT_EQ(mqtt_streaming_expiry_ms(4294967), 4294967000u);
    EXPECT_EQ(mqtt_streaming_expiry_ms(4294968), UINT32_MAX) << "would wrap in 32 bits";
    EXPECT_EQ(mqtt_streaming_expiry_ms(UINT32_MAX), UINT32_MAX);
}

TEST(MqttStreaming, AFullQueueDropsTheOldestRequest) {
    // Declared outside the lambda so that the result can be compared after the fixture's run has
    // ended.
    std::vector<std::string> topics;
    firmware_fixture::run([&] {
        // Only the queue is set up and no service thread runs, so nothing takes messages out while
        // the loop fills it. A put that waited for room would therefore never return.
        MqttStreamingSrv srv = {};
        srv.api_queue = kelo_message_queue_alloc(MQTT_STREAMING_QUEUE_SIZE, sizeof(MqttStreamingApiMessage));
        for (int i = 0; i < 20; i++) {
            MqttStreamingApiMessage m = {};
            m.type = MqttStreamingApiMessageTypeStart;
            // Each message has its own allocated topic, which has to be released with the message,
            // as the loop below does for those it takes out.
            m.response_topic = kelo_string_alloc_printf("stream/%d", i);
            mqtt_streaming_queue_put(&srv, &m);  // would wait forever if it waited
        }
        MqttStreamingApiMessage m;
        // A timeout of 0 ends the loop at the first empty read instead of waiting for another
        // message.
        while (kelo_message_queue_get(srv.api_queue, &m, 0) == KeloStatusOk) {
            // The text is copied into a std::string here, because the next line frees the topic it
            // came from.
            topics.push_back(kelo_string_get_cstr(m.response_topic));
            mqtt_streaming_api_message_free(&m);
        }
        kelo_message_queue_free(srv.api_queue);
    });
    // Of 20 requests the last four remain, still in the order they were sent, so the newest is
    // read last and wins. The list has to change together with MQTT_STREAMING_QUEUE_SIZE.
    EXPECT_EQ(topics, (std::vector<std::string>{"stream/16", "stream/17", "stream/18", "stream/19"}));
}

}  // namespace
