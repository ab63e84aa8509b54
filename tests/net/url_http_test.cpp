// The networking library's parsers: URLs (what a connection is opened to) and response heads (what a
// peer sends back).
#include <gtest/gtest.h>
#include <mg_net.h>

#include <string>

namespace {

std::string text(struct mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }

TEST(MgUrl, SchemesPortsHostsAndRefusals) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        unsigned port;
        const char* uri;
        bool ssl;
        bool ip;
    };
    const Case cases[] = {
        {"http://example.test", true, "example.test", 80, "/", false, false},
        {"https://example.test/a/b?x=1#frag", true, "example.test", 443, "/a/b?x=1", true, false},
        {"ws://h/", true, "h", 80, "/", false, false},
        {"wss://h", true, "h", 443, "/", true, false},
        {"mqtt://broker.test", true, "broker.test", 1883, "/", false, false},
        {"mqtts://broker.test", true, "broker.test", 8883, "/", true, false},
        {"ntp://time.test", true, "time.test", 123, "/", false, false},
        {"HTTP://Files.Test:8080/x", true, "Files.Test", 8080, "/x", false, false},
        {"tcp://127.0.0.1:23", true, "127.0.0.1", 23, "/", false, true},
        {"http://10.0.4.20:65535/", true, "10.0.4.20", 65535, "/", false, true},
        // Refused.
        {"tcp://127.0.0.1", false},          // tcp has no default port
        {"example.test/a", false},           // no scheme
        {"gopher://h/", false},              // unknown scheme
        {"://h/", false},                    // empty scheme
        {"http://user:pw@h/", false},        // user info
        {"http://@h/", false},               // empty user info
        {"http:///a", false},                // empty host
        {"http://:80/", false},              // empty host with a port
        {"http://[::1]:80/", false},         // IPv6
        {"http://10.0.4/", false},           // short IPv4 form
        {"http://10.0.4.256/", false},       // octet out of range
        {"http://1.2.3.4.5/", false},        // five parts
        {"http://h:0/", false},              // port 0
        {"http://h:65536/", false},          // port too large
        {"http://h:8a/", false},             // port not a number
        {"http://h:/", false},               // empty port
        {"http://h/a b", false},             // blank in the path
        {"http://h/a\r\nX-Evil: 1", false},  // a line break would split the request
        {"http://h\x7f/", false},            // DEL
        {"http://h?q=1", false},             // query without a path
        {"http://ho$t/", false},             // not a host name character
    };
    for (const Case& c : cases) {
        mg_url url;
        ASSERT_EQ(mg_url_parse(c.url, &url), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(mg_url_port(c.url), 0) << c.url;
            EXPECT_EQ(text(mg_url_host(c.url)), "") << c.url;
            EXPECT_FALSE(mg_url_is_ssl(c.url)) << c.url;
            continue;
        }
        EXPECT_EQ(text(url.host), c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(text(url.uri), c.uri) << c.url;
        EXPECT_EQ(url.is_ssl, c.ssl) << c.url;
        EXPECT_EQ(url.is_ip, c.ip) << c.url;
        EXPECT_EQ(text(mg_url_host(c.url)), c.host);
        EXPECT_EQ(mg_url_port(c.url), c.port);
        EXPECT_EQ(text(mg_url_uri(c.url)), c.uri);
        EXPECT_EQ(mg_url_is_ssl(c.url), c.ssl);
    }
    const std::string long_host = "http://" + std::string(254, 'a') + "/";
    mg_url url;
    EXPECT_FALSE(mg_url_parse(long_host.c_str(), &url));
}

TEST(MgHttp, ResponseHeads) {
    struct Case {
        std::string bytes;
        int result;  // -1 refused, 0 incomplete, 1 the head's length
        int status;
        const char* reason;
        long long length;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b \r\n\r\n";
    const Case cases[] = {
        {ok + "hello", 1, 200, "OK", 5},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 1, 404, "Not Found", -1},
        {"HTTP/1.0 204\r\n\r\n", 1, 204, "", -1},                       // no reason phrase
        {"HTTP/1.1 200 OK\nContent-Length: 12\n\n", 1, 200, "OK", 12},  // bare line feeds
        {"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\n", 1, 200, "OK", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", 0},  // head not complete
        {"HTTP/1.1 200", 0},
        {"", 0},
        {"HTTP/1.1 20 OK\r\n\r\n", -1},    // two-digit status
        {"HTTP/1.1 099 Low\r\n\r\n", -1},  // below 100
        {"HTTP/1.1 2000 OK\r\n\r\n", -1},
        {"HTTX/1.1 200 OK\r\n\r\n", -1},  // not HTTP
        {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", -1},
        {"HTTP/1.1 200 OK\r\n: empty\r\n\r\n", -1},          // empty name
        {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", -1},      // blank inside the name
        {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", -1},  // obsolete folding
    };
    for (const Case& c : cases) {
        mg_http_message hm;
        int n = mg_http_parse_response(c.bytes.data(), c.bytes.size(), &hm);
        if (c.result <= 0) {
            EXPECT_EQ(n, c.result) << c.bytes;
            continue;
        }
        const size_t head =
            c.bytes.find("\n\n") != std::string::npos ? c.bytes.find("\n\n") + 2 : c.bytes.find("\r\n\r\n") + 4;
        ASSERT_EQ(n, static_cast<int>(head)) << c.bytes;
        EXPECT_EQ(text(hm.head), c.bytes.substr(0, head));
        EXPECT_EQ(hm.status, c.status) << c.bytes;
        EXPECT_EQ(text(hm.reason), c.reason) << c.bytes;
        EXPECT_EQ(mg_http_content_length(&hm), c.length) << c.bytes;
    }
    mg_http_message hm;
    ASSERT_GT(mg_http_parse_response(ok.data(), ok.size(), &hm), 0);
    ASSERT_NE(mg_http_get_header(&hm, "x-a"), nullptr);  // names match without case
    EXPECT_EQ(text(*mg_http_get_header(&hm, "x-a")), "b");
    EXPECT_EQ(mg_http_get_header(&hm, "X-Missing"), nullptr);

    // Thirty headers fit, thirty-one do not; a head without an end beyond the limit is refused.
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < MG_MAX_HTTP_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    EXPECT_GT(mg_http_parse_response((many + "\r\n").data(), many.size() + 2, &hm), 0);
    many += "Extra: v\r\n\r\n";
    EXPECT_EQ(mg_http_parse_response(many.data(), many.size(), &hm), -1);
    const std::string endless = "HTTP/1.1 200 OK\r\nA: " + std::string(MG_MAX_HTTP_HEAD, 'x');
    EXPECT_EQ(mg_http_parse_response(endless.data(), endless.size(), &hm), -1);
}

}  // namespace
