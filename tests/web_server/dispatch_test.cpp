// The web server's dispatchers and event handler on a test route list, with connections that have no
// socket: what a route answers is read from the connection's send buffer.
#include <gtest/gtest.h>
#include <http_handler.h>
#include <mg_net.h>
#include <mg_net_i.h>
#include <web_server.h>

#include "memory_connection.h"

#include <string>
#include <vector>

namespace {

struct Call {
    std::string route;
    std::string rest;
    HttpMethod method;
};
std::vector<Call> g_calls;
int g_allocs = 0;

void* ctx_alloc() {
    g_allocs++;
    return &g_allocs;
}

bool record(const char* route, KeloString* rest, HttpMethod method, void* context) {
    EXPECT_EQ(context, &g_allocs);
    g_calls.push_back({route, kelo_string_get_cstr(rest), method});
    return true;
}

// "/api/pass" passes on everything; "/api" takes what does not start with "n"; "/api/raw" takes the head.
bool pass_request(KeloString* rest, HttpMethod method, mg_connection*, mg_http_message*, void* context) {
    record("pass", rest, method, context);
    return false;
}
bool api_request(KeloString* rest, HttpMethod method, mg_connection* c, mg_http_message*, void* context) {
    if (kelo_string_get_char(rest, 0) == 'n') return false;
    record("api", rest, method, context);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    return true;
}
bool raw_headers(KeloString* rest, HttpMethod method, mg_connection* c, mg_http_message* hm, void* context) {
    record("raw", rest, method, context);
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    web_srv_take_over(c);
    return true;
}
bool ws_request(KeloString* rest, HttpMethod method, mg_connection*, mg_http_message*, void* context) {
    return record("ws", rest, method, context);
}

const HttpHandler kRoutes[] = {
    {.uri = "/api/raw",
     .method = HttpMethodPost,
     .type = HttpHandlerCustom,
     .ctx_alloc = ctx_alloc,
     .on_headers = raw_headers},
    {.uri = "/api/pass",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = ctx_alloc,
     .on_request = pass_request},
    {.uri = "/ws",
     .method = HttpMethodWebSocket,
     .type = HttpHandlerCustom,
     .ctx_alloc = ctx_alloc,
     .on_request = ws_request},
    {.uri = "/api",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = ctx_alloc,
     .on_request = api_request},
    {.uri = "",
     .method = HttpMethodGet,
     .type = HttpHandlerDir,
     .path = "/assets/www/",
     .extra_headers = WEB_SERVER_HEADERS_CORS},
};

using Conn = MemoryConnection;

std::string request(HttpHandlersList* list, const std::string& text, Conn& conn) {
    mg_http_message hm;
    EXPECT_GT(mg_http_parse_request(text.data(), text.size(), &hm), 0) << text;
    return memory_request(list, text, conn);
}

std::string status_line(const std::string& reply) { return reply_status_line(reply); }
std::string header(const std::string& reply, const std::string& name) { return reply_header(reply, name); }

TEST(WebServerDispatch, RoutesMethodsAndReplies) {
    HttpHandlersList list{};
    for (const HttpHandler& route : kRoutes) http_handler_add(&list, &route);
    EXPECT_EQ(g_allocs, 4);  // each Custom route's context once, at registration

    struct Case {
        std::string request;
        const char* status;
        const char* allow;               // "" when the reply has none
        std::vector<std::string> calls;  // route:rest
    };
    const std::string all = "GET, POST, DELETE, PUT, OPTIONS, HEAD, CONNECT, PATCH, TRACE";
    const Case cases[] = {
        // Prefix match; the pass-on route sees it first and the next one takes it.
        {"GET /api/version HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "", {"api:version"}},
        {"GET /api/pass/vx HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "", {"pass:vx", "api:pass/vx"}},
        // Static route: a method it lacks gets 405 with only GET.
        {"POST /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET", {}},
        // An API path no API route takes falls through to the static route.
        {"DELETE /api/nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET", {}},
        // A method outside the table: 405 from the first matching route; Any lists all nine.
        {"BREW /api/pass HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", all.c_str(), {}},
        {"brew /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET", {}},
        // Methods compare without case.
        {"get /api/v2 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "", {"api:v2"}},
        // WebSocket: a GET with the key; a plain GET to a WebSocket-only route gets 405 listing GET.
        {"GET /ws HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", "", "", {"ws:"}},
        {"GET /ws/x HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET", {}},
        // A GET with the key is not a GET: the static route refuses it.
        {"GET /a.html HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET", {}},
        // Head takeover: no message stage. A head-only route is skipped at message time.
        {"POST /api/raw/up HTTP/1.1\r\n\r\n", "", "", {"raw:up"}},
        {"PUT /api/raw HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "POST", {}},
        {"POST /api/rawx HTTP/1.1\r\n\r\n", "", "", {"raw:x"}},  // a plain prefix
    };
    for (const Case& c : cases) {
        g_calls.clear();
        Conn conn;
        std::string reply = request(&list, c.request, conn);
        SCOPED_TRACE(c.request);
        EXPECT_EQ(status_line(reply), c.status);
        EXPECT_EQ(header(reply, "Allow"), c.allow);
        std::vector<std::string> calls;
        for (const Call& call : g_calls) calls.push_back(call.route + ":" + call.rest);
        EXPECT_EQ(calls, c.calls);
        if (!reply.empty()) {
            EXPECT_NE(reply.find(WEB_SERVER_HEADERS), std::string::npos);
            EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.size() - reply.find("\r\n\r\n") - 4));
        }
        if (std::string(c.status).find("405") != std::string::npos) {
            EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"error\":\"Method Not Allowed\"}\n");
        }
    }
    // A 405 at head time drops the head, leaves the parser and closes once sent.
    Conn early;
    request(&list, "PUT /api/raw HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", early);
    EXPECT_TRUE(web_srv_is_taken_over(&early.c));
    EXPECT_TRUE(early.c.is_draining);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(early.c.recv.buf), early.c.recv.len), "abc");
}

TEST(WebServerDispatch, NothingTakesTheMessageAndTakenOverConnections) {
    static const HttpHandler only_api[] = {
        {.uri = "/api", .method = HttpMethodAny, .type = HttpHandlerCustom, .on_request = api_request},
    };
    HttpHandlersList list{};
    http_handler_add(&list, &only_api[0]);
    Conn none;
    std::string reply = request(&list, "GET /other HTTP/1.1\r\n\r\n", none);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"error\":\"Bad Request\"}\n");

    // A connection whose first word is set was taken over: its messages are not dispatched.
    Conn raw;
    web_srv_connection_context(&raw.c)->raw.on_data = [](mg_connection*, mg_iobuf*) {};
    EXPECT_EQ(request(&list, "GET /api/v HTTP/1.1\r\n\r\n", raw), "");

    // A body too large for the receive buffer is refused at head time.
    Conn large;
    reply = request(&list, "POST /api/v HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", large);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(large.c.is_draining);

    KeloString* version = kelo_string_alloc();
    web_server_get_api_version(version);
    EXPECT_STREQ(kelo_string_get_cstr(version), "18.3.0");
    kelo_string_free(version);
}

TEST(WebServerDispatch, ReplyFormats) {
    Conn conn;
    mg_http_reply(&conn.c, 200, "X: y\r\n", "{%m:%d,%s:%5.2s|%lu|%zu|%x|%%|%c}", "a\"b\\c\n\x01", -3, "\"k\"", "abc",
                  7ul, static_cast<size_t>(9), 255u, 'z');
    EXPECT_EQ(conn.sent(), "HTTP/1.1 200 OK\r\nX: y\r\nContent-Length: 43\r\n\r\n"
                           "{\"a\\\"b\\\\c\\n\\u0001\":-3,\"k\":   ab|7|9|ff|%|z}");
    // A body built at run time goes in as an argument: its "%" stays as it is.
    Conn body;
    mg_http_reply(&body.c, 418, nullptr, "%s", "100% %s %m");
    EXPECT_EQ(body.sent(), "HTTP/1.1 418 \r\nContent-Length: 10\r\n\r\n100% %s %m");
}

}  // namespace
