// The web server's event handler and the library's server side on the IP stack in virtual time. The
// clients are firmware threads with netconns on a test interface "WL" (192.168.7.1): a packet to the
// interface's own address comes back on it, so the server sees a peer other than 127.0.0.1 and no frame
// leaves the process. Files come from a card image through the storage service.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <mg_net.h>
#include <net_glue.h>
#include <network.h>
#include <storage.h>
#include <web_server.h>

#include <memory>
#include <string>
#include <vector>

#include "lwip/api.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "net_fixture.h"

namespace {

netif g_wifi;
netif g_cable;
err_t interface_output(netif*, pbuf*, const ip4_addr_t*) { return ERR_OK; }
template <char first, char second>
err_t interface_init(netif* nif) {
    nif->name[0] = first;
    nif->name[1] = second;
    nif->output = interface_output;
    nif->mtu = 1500;
    nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

// The interface's address is 192.168.NETWORK.1.
constexpr uint8_t kWifiNetwork = 7;
constexpr uint8_t kCableNetwork = 8;

void add_interface(netif* nif, netif_init_fn init, uint8_t network) {
    ip4_addr_t address, mask, gateway;
    IP4_ADDR(&address, 192, 168, network, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gateway, 0, 0, 0, 0);
    LOCK_TCPIP_CORE();
    netif_add(nif, &address, &mask, &gateway, nullptr, init, tcpip_input);
    netif_set_up(nif);
    netif_set_link_up(nif);
    UNLOCK_TCPIP_CORE();
}

void add_wifi_interface() { add_interface(&g_wifi, interface_init<'W', 'L'>, kWifiNetwork); }
// Named as the USB network's interface, the cable's.
void add_cable_interface() { add_interface(&g_cable, interface_init<'E', 'X'>, kCableNetwork); }

void write_file(Storage* storage, const char* path, const std::string& content) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
    ASSERT_EQ(storage_file_write(file, content.data(), content.size()), content.size());
    storage_file_close(file);
    storage_file_free(file);
}

struct Step {
    std::string bytes;     // sent first
    uint32_t wait_ms = 0;  // then read for this long (the last step reads until the close)
};

// A client of port 80 of an interface (192.168.7.1, the Wi-Fi's, unless another network is named): plays
// its steps, reading while it waits, then reads until the server closes (at most 60 s). Ticks are
// counted from its connect.
class Client {
public:
    explicit Client(std::vector<Step> steps, uint32_t start_ms = 0, uint8_t network = kWifiNetwork)
        : steps_(std::move(steps)), start_ms_(start_ms), network_(network) {
        thread_ = kelo_thread_alloc_ex("Client", 4096, main, this);
        kelo_thread_start(thread_);
    }
    ~Client() { join(); }
    void join() {
        if (!thread_) return;
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
        thread_ = nullptr;
    }
    bool done() const { return kelo_thread_get_state(thread_) == KeloThreadStateStopped; }

    std::string received;
    bool closed = false;
    uint32_t first_data_ms = 0;
    uint32_t closed_ms = 0;

private:
    // Reads for up to ms; false once the server closed.
    bool read_for(netconn* conn, uint32_t ms) {
        const uint32_t until = kelo_get_tick() + ms;
        while (kelo_get_tick() < until) {
            netbuf* buf = nullptr;
            err_t err = netconn_recv(conn, &buf);
            if (err == ERR_WOULDBLOCK) {
                kelo_delay_ms(10);
                continue;
            }
            if (err != ERR_OK) {
                closed = true;
                closed_ms = kelo_get_tick() - start_;
                return false;
            }
            if (received.empty()) first_data_ms = kelo_get_tick() - start_;
            void* data;
            u16_t length;
            netbuf_data(buf, &data, &length);
            received.append(static_cast<char*>(data), length);
            netbuf_delete(buf);
        }
        return true;
    }

    bool write_all(netconn* conn, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t written = 0;
            err_t err = netconn_write_partly(conn, bytes.data() + at, bytes.size() - at, NETCONN_COPY, &written);
            at += written;
            if (err == ERR_WOULDBLOCK || (err == ERR_OK && written == 0)) {
                if (!read_for(conn, 10)) return false;
            } else if (err != ERR_OK) {
                return false;
            }
        }
        return true;
    }

    static int32_t main(void* context) {
        Client* self = static_cast<Client*>(context);
        network_init_current_thread(nullptr);
        if (self->start_ms_) kelo_delay_ms(self->start_ms_);
        netconn* conn = netconn_new(NETCONN_TCP);
        ip_addr_t server;
        IP4_ADDR(ip_2_ip4(&server), 192, 168, self->network_, 1);
        self->start_ = kelo_get_tick();
        if (netconn_connect(conn, &server, 80) == ERR_OK) {
            LOCK_TCPIP_CORE();
            tcp_nagle_disable(conn->pcb.tcp);
            UNLOCK_TCPIP_CORE();
            netconn_set_nonblocking(conn, 1);
            bool open = true;
            for (const Step& step : self->steps_) {
                if (!self->write_all(conn, step.bytes)) {
                    open = false;
                    break;
                }
                if (!(open = self->read_for(conn, step.wait_ms))) break;
            }
            if (open) self->read_for(conn, 60000);
        }
        netconn_close(conn);
        netconn_delete(conn);
        network_deinit_current_thread(nullptr);
        return 0;
    }

    std::vector<Step> steps_;
    uint32_t start_ms_;
    uint8_t network_;
    uint32_t start_ = 0;
    KeloThread* thread_ = nullptr;
};

// "/wait" takes its connection over at message time, as a route that answers once another thread
// wakes it: the answer is the wake-up's data. A request pipelined behind it is never dispatched.
int g_wait_requests = 0;
unsigned long g_wait_id = 0;
bool wait_request(KeloString*, HttpMethod, mg_connection* c, mg_http_message*, void*) {
    g_wait_requests++;
    g_wait_id = c->id;
    ConnectionContext* context = web_srv_connection_context(c);
    context->on_wakeup = [](mg_connection* conn, const void* data, size_t length) {
        mg_http_reply(conn, 200, WEB_SERVER_HEADERS, "%.*s", static_cast<int>(length), static_cast<const char*>(data));
        conn->is_draining = true;
    };
    web_srv_take_over(c);
    return true;
}

// The server of a test: "/wait" and the static route over "/ext/www/".
const HttpHandler kRoutes[] = {
    {.uri = "/wait", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = wait_request},
    {.uri = "",
     .method = HttpMethodGet,
     .type = HttpHandlerDir,
     .path = "/ext/www/",
     .extra_headers = WEB_SERVER_HEADERS_CORS},
};

struct Server {
    WebServer record{};
    Server() {
        mg_mgr_init(&record.mgr);
        mg_wakeup_init(&record.mgr);
        for (const HttpHandler& route : kRoutes) http_handler_add(&record.handlers, &route);
        EXPECT_NE(mg_http_listen(&record.mgr, WEB_SERVER_LISTEN_URL, http_event_handler, &record), nullptr);
    }
    ~Server() { mg_mgr_free(&record.mgr); }
    void serve_until_done(const std::vector<Client*>& clients) {
        auto all_done = [&] {
            for (Client* c : clients)
                if (!c->done()) return false;
            return true;
        };
        while (!all_done()) mg_mgr_poll(&record.mgr, 1000);
    }
};

struct Response {
    int status = 0;
    std::string head;
    std::string body;
};

// The responses in a received text, in order.
std::vector<Response> responses(const std::string& text) {
    std::vector<Response> out;
    size_t at = 0;
    while (at < text.size()) {
        mg_http_message hm;
        int n = mg_http_parse_response(text.data() + at, text.size() - at, &hm);
        if (n <= 0) break;
        long long length = mg_http_content_length(&hm);
        if (length < 0 || at + n + static_cast<size_t>(length) > text.size()) break;
        out.push_back(
            {hm.status, std::string(hm.head.buf, hm.head.len), text.substr(at + n, static_cast<size_t>(length))});
        at += static_cast<size_t>(n) + static_cast<size_t>(length);
    }
    return out;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

TEST(WebServer, FilesPipeliningKeepAliveAndPaths) {
    net_fixture::run([](Storage* storage) {
        add_wifi_interface();
        storage_simply_mkdir(storage, "/ext/www");
        storage_simply_mkdir(storage, "/ext/www/sub");
        const std::string index = "<h1>desk</h1>\n";
        const std::string big = pattern(300 * 1024);
        write_file(storage, "/ext/www/index.html", index);
        write_file(storage, "/ext/www/big.bin", big);
        write_file(storage, "/ext/www/sub/index.html", "sub");
        write_file(storage, "/ext/secret.txt", "secret");
        Server server;
        // Three pipelined requests in one segment: answered in order, the big file streamed whole
        // between the others, the connection closed after the last.
        Client pipelined({{"GET / HTTP/1.1\r\nHost: d\r\n\r\nGET /big.bin?x=1 HTTP/1.1\r\n\r\n"
                           "GET /sub HTTP/1.1\r\nConnection: close\r\n\r\n"}});
        // Escapes out of the root never reach the file beside it.
        Client paths({{"GET /../secret.txt HTTP/1.1\r\n\r\n"},
                      {"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n"},
                      {"GET /sub/%2E%2E/%2e%2e/secret.txt HTTP/1.1\r\n\r\n"},
                      {"GET //ext/secret.txt HTTP/1.1\r\n\r\n"},
                      {"GET /%252e%252e/secret.txt HTTP/1.1\r\n\r\n"},
                      {"GET /index.html%00 HTTP/1.1\r\n\r\n"},
                      {"POST /index.html HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
                      {"GET /missing.html HTTP/1.0\r\n\r\n"}});
        server.serve_until_done({&pipelined, &paths});

        std::vector<Response> r = responses(pipelined.received);
        ASSERT_EQ(r.size(), 3u) << pipelined.received.substr(0, 300);
        EXPECT_EQ(r[0].status, 200);
        EXPECT_EQ(r[0].body, index);
        EXPECT_NE(r[0].head.find("Content-Type: text/html"), std::string::npos);
        EXPECT_NE(r[0].head.find(WEB_SERVER_HEADERS_CORS), std::string::npos);
        EXPECT_EQ(r[0].head.find("application/json"), std::string::npos);
        EXPECT_EQ(r[1].status, 200);
        EXPECT_TRUE(r[1].body == big) << r[1].body.size();
        EXPECT_NE(r[1].head.find("Content-Type: application/octet-stream"), std::string::npos);
        EXPECT_EQ(r[2].status, 200);
        EXPECT_EQ(r[2].body, "sub");
        EXPECT_TRUE(pipelined.closed);

        r = responses(paths.received);
        ASSERT_EQ(r.size(), 8u) << paths.received;
        const int expected[] = {400, 400, 400, 404, 400, 400, 405, 404};
        for (size_t i = 0; i < r.size(); i++) {
            EXPECT_EQ(r[i].status, expected[i]) << i;
            EXPECT_EQ(r[i].body.find("secret"), std::string::npos) << i;
        }
        EXPECT_NE(r[6].head.find("\r\nAllow: GET\r\n"), std::string::npos);
        EXPECT_TRUE(paths.closed);  // HTTP/1.0 closes after its answer
    });
}

TEST(WebServer, HeadTimeIdleTimeHeadSizeAndChunkedBodies) {
    net_fixture::run([](Storage* storage) {
        add_wifi_interface();
        storage_simply_mkdir(storage, "/ext/www");
        write_file(storage, "/ext/www/index.html", "x");
        Server server;
        std::vector<Step> dribble;
        for (char ch : std::string("GET /index.html HTTP/1.1\r\n\r\n")) dribble.push_back({std::string(1, ch), 1000});
        Client slow(dribble);
        Client idle({{"GET /index.html HTTP/1.1\r\n\r\n"}});
        Client large({{"GET / HTTP/1.1\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n"}});
        Client chunked({{"POST /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}});
        Client stalled({{"POST /index.html HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}});
        server.serve_until_done({&slow, &idle, &large, &chunked, &stalled});

        EXPECT_EQ(stalled.received, "");
        EXPECT_TRUE(stalled.closed);
        EXPECT_GE(stalled.closed_ms, 30000u);
        EXPECT_LT(stalled.closed_ms, 30500u);

        EXPECT_EQ(slow.received, "");
        EXPECT_TRUE(slow.closed);
        EXPECT_GE(slow.closed_ms, 10000u);
        EXPECT_LT(slow.closed_ms, 10500u);

        ASSERT_EQ(responses(idle.received).size(), 1u);
        EXPECT_TRUE(idle.closed);
        // The client notices the answer up to one of its 10 ms read steps late.
        EXPECT_GE(idle.closed_ms - idle.first_data_ms, 29990u);
        EXPECT_LT(idle.closed_ms - idle.first_data_ms, 30500u);

        std::vector<Response> r = responses(large.received);
        ASSERT_EQ(r.size(), 1u) << large.received.substr(0, 200);
        EXPECT_EQ(r[0].head.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
        EXPECT_TRUE(large.closed);
        EXPECT_LT(large.closed_ms, 1000u);

        r = responses(chunked.received);
        ASSERT_EQ(r.size(), 1u) << chunked.received;
        EXPECT_EQ(r[0].status, 400);
        EXPECT_TRUE(chunked.closed);
        EXPECT_LT(chunked.closed_ms, 1000u);
    });
}

// Wi-Fi peers hold at most their share of the limit, so the cable still gets in; past the whole limit
// the cable is refused too. A refused connection closes at once, the others are served.
TEST(WebServer, WifiPeersLeaveTheCableItsShareOfTheLimit) {
    net_fixture::run([](Storage* storage) {
        add_wifi_interface();
        add_cable_interface();
        storage_simply_mkdir(storage, "/ext/www");
        write_file(storage, "/ext/www/index.html", "x");
        Server server;
        // Connected first, asking only after the refused ones came and went.
        const std::vector<Step> held_steps = {{"", 3000}, {"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n"}};
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < WEB_SERVER_WIFI_MAX_CONNECTIONS; i++) held.push_back(std::make_unique<Client>(held_steps));
        Client wifi_past_share({{"", 0}}, 500);
        for (int i = WEB_SERVER_WIFI_MAX_CONNECTIONS; i < WEB_SERVER_MAX_CONNECTIONS; i++) {
            held.push_back(std::make_unique<Client>(held_steps, 1000, kCableNetwork));
        }
        Client cable_past_limit({{"", 0}}, 1500, kCableNetwork);
        std::vector<Client*> all = {&wifi_past_share, &cable_past_limit};
        for (auto& c : held) all.push_back(c.get());
        server.serve_until_done(all);

        for (Client* refused : {&wifi_past_share, &cable_past_limit}) {
            EXPECT_TRUE(refused->closed);
            EXPECT_EQ(refused->received, "");
            EXPECT_LT(refused->closed_ms, 500u);
        }
        for (auto& c : held) {
            std::vector<Response> r = responses(c->received);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].status, 200);
        }
    });
}

struct WakeArgs {
    mg_mgr* mgr;
};

int32_t waker(void* context) {
    auto* args = static_cast<WakeArgs*>(context);
    while (g_wait_id == 0) kelo_delay_ms(10);
    kelo_delay_ms(500);
    mg_wakeup(args->mgr, g_wait_id, "woken", 5);
    kelo_delay_ms(500);
    mg_wakeup(args->mgr, g_wait_id, "late", 4);  // the connection is gone: dropped
    return 0;
}

TEST(WebServer, TakenOverConnectionsGetWakeUpsAndNoFurtherRequests) {
    net_fixture::run([](Storage* storage) {
        add_wifi_interface();
        Server server;
        WakeArgs args{&server.record.mgr};
        KeloThread* thread = kelo_thread_alloc_ex("Waker", 2048, waker, &args);
        kelo_thread_start(thread);
        Client waiting({{"GET /wait HTTP/1.1\r\n\r\nGET /wait HTTP/1.1\r\n\r\n"}});
        server.serve_until_done({&waiting});
        kelo_thread_join(thread);
        kelo_thread_free(thread);
        for (int i = 0; i < 3; i++) mg_mgr_poll(&server.record.mgr, 100);

        EXPECT_EQ(g_wait_requests, 1);
        std::vector<Response> r = responses(waiting.received);
        ASSERT_EQ(r.size(), 1u) << waiting.received;
        EXPECT_EQ(r[0].body, "woken");
        EXPECT_TRUE(waiting.closed);
    });
}

}  // namespace
