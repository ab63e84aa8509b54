// The checks a request carried over MQTT passes before it reaches the web server: which requests are
// valid, and when an answer is due.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_http_proxy_i.h"

namespace {

// Passes the bytes with their explicit length, so no terminator is needed and an empty string
// arrives as size 0, which the last case expects to be refused.
bool valid(const std::string& request) {
    return mqtt_http_proxy_request_is_valid(reinterpret_cast<const uint8_t*>(request.data()), request.size());
}

// Builds a head without a body. The headers argument has to end each of its lines with CRLF
// itself, because only the closing blank line is added here; without it the request would count as
// truncated.
std::string head(const std::string& method, const std::string& path, const std::string& headers = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: d\r\n" + headers + "\r\n";
}

struct Case {
    const char* name;
    std::string request;
    bool valid;
};

TEST(MqttHttpProxyChecks, WhatMayBeCarried) {
    // The upload rows show that method and path are compared after normalising: "post",
    // "//api/update" and "/api/update//" all count as the upload. GET on the same path and POST on
    // /api/update/check still pass, so neither the method nor a path prefix alone decides. For the
    // length rows, Content-Length 3 with the two bytes "{}" passes because nothing is left over,
    // while Content-Length 1 leaves one byte over and is refused.
    const Case cases[] = {
        {"version", head("GET", "/api/version"), true},
        {"update check", head("POST", "/api/update/check"), true},
        {"status with a body", "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
        {"delete of a file", head("DELETE", "/api/storage", ""), true},
        {"update read", head("GET", "/api/update"), true},
        {"a keep-alive status", head("GET", "/api/status", "Connection: keep-alive\r\n"), true},
        {"upload", head("POST", "/api/update"), false},
        {"upload, trailing slash", head("POST", "/api/update/"), false},
        {"upload, double slash", head("POST", "/api//update"), false},
        {"upload, two trailing slashes", head("POST", "/api/update//"), false},
        {"upload, lower-case method", head("post", "/api/update"), false},
        {"upload, mixed-case method", head("PoSt", "//api/update"), false},
        {"websocket, Connection: Upgrade", head("GET", "/api/status/ws", "Connection: Upgrade\r\n"), false},
        {"websocket, in a list", head("GET", "/api/status/ws", "Connection: keep-alive, Upgrade\r\n"), false},
        {"websocket, second header", head("GET", "/api/status/ws", "Connection: close\r\nConnection: upgrade\r\n"),
         false},
        {"websocket, key only", head("GET", "/api/status/ws", "Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n"), false},
        {"outside the API", head("GET", "/index.html"), false},
        {"the API root", head("GET", "/api/"), false},
        {"the API without slash", head("GET", "/api"), false},
        {"a prefix only", head("GET", "/apiversion"), false},
        {"a truncated head", "GET /api/version HTTP/1.1\r\nHost: d\r\n", false},
        // Nothing may follow the request: the web server would serve it unchecked.
        {"the body one byte short", "POST /api/status HTTP/1.1\r\nContent-Length: 3\r\n\r\n{}", true},
        {"one byte past the body", "POST /api/status HTTP/1.1\r\nContent-Length: 1\r\n\r\n{}", false},
        {"a byte past a bodiless head", head("GET", "/api/version") + "G", false},
        {"a second request", head("GET", "/api/version") + head("POST", "/api/update"), false},
        {"a second request behind a body",
         "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" +
             head("GET", "/api/status/ws", "Connection: Upgrade\r\n"),
         false},
        {"a chunked body", head("POST", "/api/status", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", false},
        {"two lengths", head("POST", "/api/status", "Content-Length: 0\r\ncontent-length: 0\r\n"), false},
        {"a length that is no number", head("POST", "/api/status", "Content-Length: 2x\r\n") + "{}", false},
        {"not HTTP", "hello", false},
        {"empty", "", false},
    };
    // A non-fatal check lets the remaining rows run after a mismatch, and the row's name tells
    // which one failed.
    for (const Case& c : cases) EXPECT_EQ(valid(c.request), c.valid) << c.name;
}

TEST(MqttHttpProxyChecks, TheCanonicalRestAndTheMethods) {
    // One string serves every path, so each successful call has to replace the earlier result;
    // appending would give "versionupdate" on the second row.
    KeloString* rest = kelo_string_alloc();
    // The rest is what follows "api", without outer slashes and with inner runs reduced to one:
    // "/api/a//b/" gives "a/b".
    const std::pair<const char*, const char*> rests[] = {
        {"/api/version", "version"}, {"/api//update/", "update"}, {"/api/a//b/", "a/b"}, {"///api///x", "x"}};
    for (const auto& [path, expected] : rests) {
        // Fatal, because the string compared next means something only after a successful trim.
        ASSERT_TRUE(mqtt_http_proxy_trim_uri(mg_str(path), rest)) << path;
        EXPECT_STREQ(kelo_string_get_cstr(rest), expected) << path;
    }
    // A path with nothing but slashes after "api", or one outside it, yields false; the string's
    // content is not checked then.
    for (const char* path : {"/api/", "/api//", "/api", "/", "/index.html"}) {
        EXPECT_FALSE(mqtt_http_proxy_trim_uri(mg_str(path), rest)) << path;
    }
    // Methods match in either case but only as a whole: "get" is accepted, "POSTX" is not taken
    // for POST, and "PUT" maps to None like an unknown word.
    EXPECT_EQ(mqtt_http_proxy_method_from_str(mg_str("get")), MqttHttpProxyMethodGet);
    EXPECT_EQ(mqtt_http_proxy_method_from_str(mg_str("Delete")), MqttHttpProxyMethodDelete);
    EXPECT_EQ(mqtt_http_proxy_method_from_str(mg_str("PUT")), MqttHttpProxyMethodNone);
    EXPECT_EQ(mqtt_http_proxy_method_from_str(mg_str("POSTX")), MqttHttpProxyMethodNone);
    kelo_string_free(rest);
}

TEST(MqttHttpProxyChecks, AnAnswerNeedsTopicAndCorrelationData) {
    KeloString* topic = kelo_string_alloc();
    KeloString* data = kelo_string_alloc();
    // The four checks walk through neither, topic only, both, and correlation data only; an answer
    // is due just in the third state.
    EXPECT_FALSE(mqtt_http_proxy_request_requires_response(topic, data));
    kelo_string_set_str(topic, "reply/1");
    EXPECT_FALSE(mqtt_http_proxy_request_requires_response(topic, data));
    kelo_string_set_str(data, "c1");
    EXPECT_TRUE(mqtt_http_proxy_request_requires_response(topic, data));
    // Emptying the topic while the data stays gives the mirror of the topic-only state, so a check
    // that looked at the correlation data alone would fail here.
    kelo_string_reset(topic);
    EXPECT_FALSE(mqtt_http_proxy_request_requires_response(topic, data));
    kelo_string_free(topic);
    kelo_string_free(data);
}

}  // namespace
