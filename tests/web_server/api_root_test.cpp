// The HTTP API's root route on the real route tables, with connections that have no socket: who may
// use which route in which access mode, the version check, the access settings on a card image and
// the guessing budget of peers that guess keys. The USB network's lease check is wrapped at link time, so
// 10.0.4.21 is a USB-network client; it arrives on the USB interface "EX", 127.0.0.1 on the loop
// interface and any other address on a stand-in for the Wi-Fi's, unless a case names the interface.
#include <api_key_budget.h>
#include <api_module.h>
#include <gtest/gtest.h>
#include <http_api_root.h>
#include <json_config.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <storage.h>
#include <usb_network.h>
#include <web_server.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "root_api_client.h"
#include "storage_fixture.h"

extern "C" void* __wrap_api_nolt_alloc(void) { return api_module_alloc(nullptr, 0); }
extern "C" void* __wrap_api_account_alloc(void) { return api_module_alloc(nullptr, 0); }
extern "C" void* __wrap_api_smart_home_alloc(void) { return api_module_alloc(nullptr, 0); }

extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t addr[4]) {
    return addr[0] == 10 && addr[1] == 0 && addr[2] == 4 && addr[3] == 21;
}

namespace {

// An IPv4 address as the IP stack keeps it (network order in memory).
uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof(address));
    return address;
}

const uint32_t kWifi = ipv4(10, 0, 2, 2);
const uint32_t kUsb = ipv4(10, 0, 4, 21);
const uint32_t kLoopback = ipv4(127, 0, 0, 1);

int g_usb_network_record;

// The root routes with their contexts, made in a thread of the web server (its "/data" folder).
struct Api : RootRoutes {
    ApiRootCtx* ctx() { return static_cast<ApiRootCtx*>(root.first->context); }
    void set(uint8_t mode, const char* key) {
        ctx()->access_mode = mode;
        kelo_string_set_str(ctx()->access_key, key);
    }
    // The whole reply; requests run in a web server thread, as on the device.
    std::string send(uint32_t peer, const std::string& text, const char* netif = nullptr) {
        return raw(peer, text, netif ? netif : peer == kUsb ? "EX" : nullptr);
    }
    int status(uint32_t peer, const std::string& text, const char* netif = nullptr) {
        std::string line = reply_status_line(send(peer, text, netif));
        return line.size() > 12 ? std::stoi(line.substr(9, 3)) : 0;
    }
};

bool run(const std::function<void(Storage*)>& body, storage_fixture::Card* card_out = nullptr) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    if (card_out) *card_out = card;
    return storage_fixture::run(card, [&](Storage* storage) {
        kelo_record_create(RECORD_USB_NETWORK, &g_usb_network_record);
        api_fakes_create_records();
        body(storage);
    });
}

struct Route {
    std::string path;
    HttpMethod methods;
};

// Every route of the API: the root's own "access", then each row of the module table, and the rows of
// every module's own table (a module's context begins with its list).
void collect(const HttpHandlersList* list, const std::string& prefix, std::vector<Route>* out) {
    for (const HttpHandlerInstance* at = list->first; at; at = at->next) {
        out->push_back({prefix + at->handler->uri, at->handler->method});
        if (at->context) {
            collect(static_cast<const HttpHandlersList*>(at->context), prefix + at->handler->uri + "/", out);
        }
    }
}

struct Method {
    const char* name;
    HttpMethod bit;
    const char* extra;  // header lines
};
const Method kMethods[] = {
    {"GET", HttpMethodGet, ""},         {"POST", HttpMethodPost, ""},
    {"DELETE", HttpMethodDelete, ""},   {"PUT", HttpMethodPut, ""},
    {"OPTIONS", HttpMethodOptions, ""}, {"HEAD", HttpMethodHead, ""},
    {"CONNECT", HttpMethodConnect, ""}, {"PATCH", HttpMethodPatch, ""},
    {"TRACE", HttpMethodTrace, ""},     {"GET", HttpMethodWebSocket, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
};

std::string request_text(const Route& route, const Method& method, const char* key) {
    std::string target = "/api/" + route.path;
    std::string headers = method.extra;
    if (key && method.bit == HttpMethodWebSocket) {
        target += std::string("?x-api-token=") + key;
    } else if (key) {
        headers += std::string("X-API-Token: ") + key + "\r\n";
    }
    return std::string(method.name) + " " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

bool open_to_all(const Route& route, const Method& method) {
    if (method.bit == HttpMethodOptions) return true;
    return method.bit == HttpMethodGet &&
           (route.path == "version" || route.path == "access" || route.path == "transport");
}

TEST(ApiRoot, EveryRouteEveryPeerEveryMode) {
    run([](Storage*) {
        Api api;
        std::vector<Route> routes = {{"access", HttpMethodGet | HttpMethodPost}};
        collect(&api.ctx()->handlers, "", &routes);
        ASSERT_GE(routes.size(), 3u);
        for (const Route& route : routes) {
            // Each method of the route's set, and one outside it.
            std::vector<const Method*> methods;
            const Method* outside = nullptr;
            for (const Method& m : kMethods) {
                if (route.methods & m.bit) {
                    methods.push_back(&m);
                } else if (!outside) {
                    outside = &m;
                }
            }
            if (outside) methods.push_back(outside);
            for (const Method* method : methods) {
                const bool open = open_to_all(route, *method);
                SCOPED_TRACE(request_text(route, *method, nullptr));
                auto refused = [&](uint32_t peer, const char* key) {
                    api_key_budget_clear();
                    return api.status(peer, request_text(route, *method, key)) == 403;
                };
                api.set(ApiAccessModeKey, "1234");
                EXPECT_EQ(refused(kWifi, nullptr), !open);
                EXPECT_EQ(refused(kWifi, "4321"), !open);
                EXPECT_EQ(refused(kWifi, "12345"), !open);
                EXPECT_FALSE(refused(kWifi, "1234"));
                api.set(ApiAccessModeDisabled, "1234");
                EXPECT_EQ(refused(kWifi, nullptr), !open);
                EXPECT_EQ(refused(kWifi, "1234"), !open);
                api.set(ApiAccessModeEnabled, "1234");
                EXPECT_FALSE(refused(kWifi, nullptr));
                for (uint8_t mode : {0, 1, 2}) {
                    api.set(mode, "1234");
                    for (uint32_t peer : {kUsb, kLoopback}) {
                        EXPECT_FALSE(refused(peer, nullptr)) << int(mode);
                        EXPECT_FALSE(refused(peer, "4321")) << int(mode);
                    }
                }
            }
        }
        // A WebSocket presents its key only in the query; any other request only in the header.
        api.set(ApiAccessModeKey, "1234");
        const std::string ws = "GET /api/status/ws HTTP/1.1\r\nSec-WebSocket-Key: k\r\n";
        EXPECT_EQ(api.status(kWifi, ws + "X-API-Token: 1234\r\n\r\n"), 403);
        EXPECT_NE(api.status(kWifi, "GET /api/status/ws?x-api-token=1234 HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n"),
                  403);
        EXPECT_EQ(api.status(kWifi, "GET /api/nothing?x-api-token=1234 HTTP/1.1\r\n\r\n"), 403);
        // A query value longer than the key can be is no key.
        EXPECT_EQ(api.status(kWifi, "GET /api/x?x-api-token=12345678901 HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n"),
                  403);

        // The pre-flight answer: the access-control lines, no type, no body, and the connection closes.
        api.set(ApiAccessModeDisabled, "");
        std::string options = api.send(kWifi, "OPTIONS /api/nolt HTTP/1.1\r\nX-API-Sem-Ver: 1\r\n\r\n");
        EXPECT_EQ(options, "HTTP/1.1 200 OK\r\n" WEB_SERVER_HEADERS_CORS "Content-Length: 0\r\n\r\n");
        std::string refused = api.send(kWifi, "PUT /api/nolt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply_status_line(refused), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(reply_body(refused), "{\"error\":\"Forbidden\"}\n");
        EXPECT_NE(refused.find(WEB_SERVER_HEADERS), std::string::npos);
    });
}

TEST(ApiRoot, OwnEndpoints) {
    run([](Storage*) {
        Api api;
        api.set(ApiAccessModeDisabled, "");
        std::string version = api.send(kWifi, "GET /api/version HTTP/1.1\r\n\r\n");
        EXPECT_EQ(version,
                  "HTTP/1.1 200 OK\r\n" WEB_SERVER_HEADERS "Content-Length: 24\r\n\r\n{\"api_semver\":\"18.3.0\"}\n");
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/transport HTTP/1.1\r\n\r\n")), "{\"type\":\"wifi\"}\n");
        EXPECT_EQ(reply_body(api.send(kLoopback, "GET /api/transport HTTP/1.1\r\n\r\n")), "{\"type\":\"wifi\"}\n");
        EXPECT_EQ(reply_body(api.send(kUsb, "GET /api/transport HTTP/1.1\r\n\r\n")), "{\"type\":\"usb\"}\n");
        // A longer rest is passed on: the static route looks for a file.
        EXPECT_EQ(api.status(kUsb, "GET /api/versions HTTP/1.1\r\n\r\n"), 404);
        std::string wrong = api.send(kUsb, "DELETE /api/access HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply_status_line(wrong), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply_header(wrong, "Allow"), "GET, POST");
        EXPECT_EQ(reply_header(api.send(kUsb, "PUT /api/version HTTP/1.1\r\n\r\n"), "Allow"), "GET");
        // The key is never shown.
        api.set(ApiAccessModeKey, "987654");
        std::string access = api.send(kWifi, "GET /api/access HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply_body(access), "{\"mode\":\"key\",\"key_valid\":true}\n");
        api.set(7, "12");
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/access HTTP/1.1\r\n\r\n")),
                  "{\"mode\":\"disabled\",\"key_valid\":false}\n");
    });
}

TEST(ApiRoot, VersionCheck) {
    run([](Storage*) {
        Api api;
        api.set(ApiAccessModeEnabled, "");
        struct Case {
            const char* header;  // nullptr: none
            int status;
            const char* body;  // nullptr: not checked
        };
        const char* incompatible = "{\"error\":\"Incompatible API version\"}\n";
        const char* bad = "{\"error\":\"Bad Request\"}\n";
        const Case cases[] = {
            {nullptr, 200, nullptr},
            {"18", 200, nullptr},
            {"18.0.0", 200, nullptr},
            {"18.99.x", 200, nullptr},
            {"17.9.9", 405, incompatible},
            {"19.0.0", 405, incompatible},
            {"0", 405, incompatible},
            {"", 400, bad},
            {"abc", 400, bad},
            {"256.1", 400, bad},
            {".18", 400, bad},
            {"-18", 400, bad},
            {"18a", 400, bad},
            {"0000000018.1", 200, nullptr},
        };
        for (const Case& c : cases) {
            std::string head = "GET /api/transport HTTP/1.1\r\n";
            if (c.header) head += std::string("X-API-Sem-Ver: ") + c.header + "\r\n";
            std::string reply = api.send(kWifi, head + "\r\n");
            SCOPED_TRACE(c.header ? c.header : "(none)");
            EXPECT_EQ(reply_status_line(reply).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
            if (c.body) {
                EXPECT_EQ(reply_body(reply), c.body);
            }
            EXPECT_EQ(reply_header(reply, "Allow"), "");
            // Whatever it says, the version itself can be asked.
            EXPECT_EQ(api.status(kWifi, "GET /api/version HTTP/1.1\r\n" +
                                            (c.header ? std::string("X-API-Sem-Ver: ") + c.header + "\r\n" : "") +
                                            "\r\n"),
                      200);
        }
        // A WebSocket says its version in the query (at most seven characters); the header is not read.
        const std::string ws = "Sec-WebSocket-Key: k\r\n\r\n";
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/transport?x-api-sem-ver=19.0.0 HTTP/1.1\r\n" + ws)),
                  incompatible);
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/transport?x-api-sem-ver=abc HTTP/1.1\r\n" + ws)), bad);
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/transport HTTP/1.1\r\nX-API-Sem-Ver: 19\r\n" + ws)),
                  "{\"error\":\"Method Not Allowed\"}\n");
        EXPECT_EQ(reply_body(api.send(kWifi, "GET /api/transport?x-api-sem-ver=19.0.0.0 HTTP/1.1\r\n" + ws)),
                  "{\"error\":\"Method Not Allowed\"}\n");
        // "version" is exactly that rest, not any path ending in it.
        EXPECT_EQ(api.status(kWifi, "GET /api/nolt/version HTTP/1.1\r\nX-API-Sem-Ver: 19\r\n\r\n"), 405);
    });
}

// The file as mtools reads it from the card, blanks removed.
std::string card_file(const storage_fixture::Card& card) {
    std::string text = storage_fixture::mtype(card, true, "/apps_data/web_server/access.json");
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
    return out;
}

void write_access(Storage* storage, const char* text) {
    storage_simply_mkdir(storage, "/ext/apps_data");
    storage_simply_mkdir(storage, "/ext/apps_data/web_server");
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, API_ACCESS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    storage_file_write(file, text, strlen(text));
    storage_file_close(file);
    storage_file_free(file);
}

TEST(ApiRoot, AccessSettingsOnTheCard) {
    storage_fixture::Card card;
    run(
        [&card](Storage* storage) {
            {
                // No file: mode 0, and the card then holds the mode.
                Api api;
                EXPECT_EQ(api.ctx()->access_mode, ApiAccessModeDisabled);
                EXPECT_EQ(card_file(card), "{\"access_mode\":0}");
            }
            {
                // Mode 2 with a key that is no key runs as mode 0; the file keeps what it says.
                write_access(storage, "{\"access_mode\":2,\"access_key\":\"12a4\"}");
                Api api;
                EXPECT_EQ(api.ctx()->access_mode, ApiAccessModeDisabled);
                EXPECT_EQ(api.status(kWifi, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 12a4\r\n\r\n"), 403);
                EXPECT_EQ(card_file(card), "{\"access_mode\":2,\"access_key\":\"12a4\"}");
            }
            write_access(storage, "{\"access_mode\":2,\"access_key\":\"1234\"}");
            Api api;
            EXPECT_EQ(api.ctx()->access_mode, ApiAccessModeKey);
            struct Case {
                const char* query;
                int status;
                const char* file;  // what the card holds afterwards
                const char* read;  // GET /api/access afterwards
            };
            const char* before = "{\"access_mode\":2,\"access_key\":\"1234\"}";
            const Case cases[] = {
                {"", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?key=5678", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=open", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=key", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=key&key=123", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=key&key=12a4", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=key&key=", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                {"?mode=key&key=12345678901", 400, before, "{\"mode\":\"key\",\"key_valid\":true}\n"},
                // Eleven digits are no key: the mode changes, the old key stays.
                {"?mode=enabled&key=12345678901", 200, "{\"access_key\":\"1234\",\"access_mode\":1}",
                 "{\"mode\":\"enabled\",\"key_valid\":true}\n"},
                {"?mode=disabled&key=0123456789", 200, "{\"access_key\":\"0123456789\",\"access_mode\":0}",
                 "{\"mode\":\"disabled\",\"key_valid\":true}\n"},
                {"?mode=key&key=%35%36%37%38", 200, "{\"access_key\":\"5678\",\"access_mode\":2}",
                 "{\"mode\":\"key\",\"key_valid\":true}\n"},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.query);
                std::string reply =
                    api.send(kLoopback, std::string("POST /api/access") + c.query + " HTTP/1.1\r\n\r\n");
                EXPECT_EQ(reply_status_line(reply).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
                EXPECT_EQ(reply_body(reply),
                          c.status == 200 ? "{\"result\":\"OK\"}\n" : "{\"error\":\"Bad Request\"}\n");
                EXPECT_EQ(card_file(card), c.file);
                EXPECT_EQ(reply_body(api.send(kLoopback, "GET /api/access HTTP/1.1\r\n\r\n")), c.read);
            }
            // The new key applies at once; the next start reads the same.
            EXPECT_EQ(api.status(kWifi, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 1234\r\n\r\n"), 403);
            EXPECT_NE(api.status(kWifi, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 5678\r\n\r\n"), 403);
            Api restarted;
            EXPECT_EQ(restarted.ctx()->access_mode, ApiAccessModeKey);
            EXPECT_STREQ(kelo_string_get_cstr(restarted.ctx()->access_key), "5678");
        },
        &card);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A budget fully paid back: more than the refill time of every guess.
constexpr uint32_t kRepaid = API_KEY_BUDGET_TOTAL * API_KEY_BUDGET_REFILL_MS + 1000;

TEST(ApiRoot, WrongKeysLockThePeerOut) {
    run([](Storage*) {
        Api api;
        api.set(ApiAccessModeKey, "1234");
        auto put = [&](uint32_t peer, const char* key) {
            std::string head = "PUT /api/nolt HTTP/1.1\r\n";
            if (key) head += std::string("X-API-Token: ") + key + "\r\n";
            return api.status(peer, head + "\r\n") == 403 ? "refused" : "passed";
        };
        const uint32_t other = ipv4(10, 0, 2, 3);
        // Nine wrong keys, then the right one: the count starts again.
        for (int i = 0; i < 9; i++) EXPECT_STREQ(put(kWifi, "1111"), "refused");
        EXPECT_STREQ(put(kWifi, "1234"), "passed");
        for (int i = 0; i < 9; i++) EXPECT_STREQ(put(kWifi, "1111"), "refused");
        EXPECT_STREQ(put(kWifi, "1234"), "passed");
        // A missing key is refused without counting.
        for (int i = 0; i < 20; i++) EXPECT_STREQ(put(kWifi, nullptr), "refused");
        EXPECT_STREQ(put(kWifi, "1234"), "passed");
        // Ten in a row: the right key is refused for 60 s, for that address only; the next lock-out of
        // the same address lasts twice as long.
        for (uint32_t lock_ms : {API_KEY_BUDGET_LOCK_MS, 2 * API_KEY_BUDGET_LOCK_MS}) {
            SCOPED_TRACE(lock_ms);
            kelo_delay_ms(kRepaid);
            for (int i = 0; i < 10; i++) EXPECT_STREQ(put(kWifi, "1111"), "refused");
            EXPECT_STREQ(put(kWifi, "1234"), "refused");
            EXPECT_STREQ(put(other, "1234"), "passed");
            EXPECT_EQ(api.status(kWifi, "GET /api/version HTTP/1.1\r\n\r\n"), 200);  // open reads stay open
            kelo_delay_ms(lock_ms - 1000);
            EXPECT_STREQ(put(kWifi, "1234"), "refused");
            kelo_delay_ms(1100);
            EXPECT_STREQ(put(kWifi, "1234"), "passed");
        }
        // USB-network clients and 127.0.0.1 never need the key, so their wrong keys lock nothing.
        for (uint32_t peer : {kUsb, kLoopback}) {
            for (int i = 0; i < 20; i++) EXPECT_STREQ(put(peer, "1111"), "passed");
        }
    });
}

// However many addresses guess, the guesses of all of them together are bounded; a locked-out address
// stays so while others fail, and the cable and 127.0.0.1 stay open throughout.
TEST(ApiRoot, WrongKeysOfAllAddressesShareOneBudget) {
    run([](Storage*) {
        Api api;
        api.set(ApiAccessModeKey, "1234");
        auto put = [&](uint32_t peer, const char* key) {
            return api.status(peer, std::string("PUT /api/nolt HTTP/1.1\r\nX-API-Token: ") + key + "\r\n\r\n") == 403
                       ? "refused"
                       : "passed";
        };
        auto address = [](uint32_t n) { return ipv4(10, 0, 3, static_cast<uint8_t>(n)); };
        // One wrong key from each of as many addresses as the budget holds, less one: a new address still
        // gets in; the one wrong key more locks every other Wi-Fi address out, the right key too.
        for (uint32_t n = 1; n < API_KEY_BUDGET_TOTAL; n++) EXPECT_STREQ(put(address(n), "1111"), "refused");
        EXPECT_STREQ(put(address(200), "1234"), "passed");
        EXPECT_STREQ(put(address(API_KEY_BUDGET_TOTAL), "1111"), "refused");
        for (uint32_t n : {1u, 201u}) EXPECT_STREQ(put(address(n), "1234"), "refused") << n;
        EXPECT_STREQ(put(address(200), "1234"), "passed") << "it gave the right key";
        for (uint32_t peer : {kUsb, kLoopback}) EXPECT_STREQ(put(peer, "1234"), "passed");
        // One guess comes back per refill period, and a wrong one spends it again.
        kelo_delay_ms(API_KEY_BUDGET_REFILL_MS - 1000);
        EXPECT_STREQ(put(address(201), "1234"), "refused");
        kelo_delay_ms(1100);
        EXPECT_STREQ(put(address(201), "1111"), "refused");
        EXPECT_STREQ(put(address(201), "1234"), "refused");
        kelo_delay_ms(API_KEY_BUDGET_REFILL_MS + 100);
        EXPECT_STREQ(put(address(201), "1234"), "passed");

        // A locked address, then a wrong key from each of 17 other addresses and the right key from a new
        // one, again and again: the right keys pass only until the budget is spent, and the locked address
        // stays locked for its whole time and after it, until a guess comes back.
        kelo_delay_ms(kRepaid);
        for (int i = 0; i < API_KEY_BUDGET_PEER_FAILURES; i++) put(kWifi, "1111");
        const uint32_t locked_at = kelo_get_tick();
        int passed = 0;
        uint32_t fresh = 0;
        while (kelo_get_tick() - locked_at < API_KEY_BUDGET_LOCK_MS + 10000) {
            for (uint32_t n = 1; n <= API_KEY_BUDGET_PEERS + 1; n++) {
                put(address(n), "1111");
                fresh++;
                if (put(ipv4(10, 5, static_cast<uint8_t>(fresh >> 8), static_cast<uint8_t>(fresh)), "1234")[0] == 'p') {
                    passed++;
                }
            }
            EXPECT_STREQ(put(kWifi, "1234"), "refused");
            kelo_delay_ms(1000);
        }
        EXPECT_EQ(passed, API_KEY_BUDGET_TOTAL - API_KEY_BUDGET_PEER_FAILURES - 1);
        kelo_delay_ms(API_KEY_BUDGET_REFILL_MS);
        EXPECT_STREQ(put(kWifi, "1234"), "passed");
    });
}

const uint32_t probe = ipv4(10, 0, 2, 250);  // never presents a key: only a spent total locks it

// Wrong keys from one address, each as soon as its own lock-out lets it, until the total is spent.
void spend_budget(Api& api, uint32_t guesser) {
    while (!api_key_budget_locked(probe)) {
        while (api_key_budget_locked(guesser)) kelo_delay_ms(1000);
        api.status(guesser, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 1111\r\n\r\n");
    }
}

const char* put_key(Api& api, uint32_t peer, const char* key) {
    return api.status(peer, std::string("PUT /api/nolt HTTP/1.1\r\nX-API-Token: ") + key + "\r\n\r\n") == 403
               ? "refused"
               : "passed";
}

// One guesser spends the budget; a key holder's address that gave the key lately still gets in, unless
// it is locked out itself, a new address does not, and a day later the holder's is new again. The spent
// budget and its return are logged once each, however many keys are refused meanwhile.
TEST(ApiRoot, AddressesThatGaveTheKeyPassWhileTheBudgetIsSpent) {
    run([](Storage*) {
        Api api;
        api_key_budget_clear();
        api.set(ApiAccessModeKey, "1234");
        const uint32_t guesser = ipv4(10, 0, 2, 11), holder = ipv4(10, 0, 2, 12), stranger = ipv4(10, 0, 2, 13);
        storage_fixture::log_take();
        EXPECT_STREQ(put_key(api, holder, "1234"), "passed");
        kelo_delay_ms(10 * 60 * 1000);
        spend_budget(api, guesser);
        EXPECT_STREQ(put_key(api, holder, "1234"), "passed");
        EXPECT_STREQ(put_key(api, stranger, "1234"), "refused");
        EXPECT_STREQ(put_key(api, guesser, "1234"), "refused");
        for (int i = 0; i < 30; i++) {
            EXPECT_STREQ(put_key(api, stranger, "1111"), "refused");
            EXPECT_STREQ(put_key(api, holder, "1234"), "passed");
            kelo_delay_ms(1000);
        }
        // The holder's own wrong keys lock it out as anyone's do.
        for (int i = 0; i < API_KEY_BUDGET_PEER_FAILURES; i++) put_key(api, holder, "2222");
        EXPECT_STREQ(put_key(api, holder, "1234"), "refused");
        kelo_delay_ms(API_KEY_BUDGET_LOCK_MS + 1000);
        EXPECT_STREQ(put_key(api, holder, "1234"), "passed");
        const uint32_t holder_right_at = kelo_get_tick();
        EXPECT_STREQ(put_key(api, stranger, "1234"), "refused");
        // A guess comes back and is spent again at once, as a patient guesser spends them.
        while (api_key_budget_locked(probe)) kelo_delay_ms(10000);
        EXPECT_STREQ(put_key(api, stranger, "1111"), "refused");
        EXPECT_STREQ(put_key(api, stranger, "1234"), "refused");
        std::string log = storage_fixture::log_take();
        EXPECT_EQ(count_of(log, "Guessing budget spent for "), 1u) << log;
        EXPECT_EQ(count_of(log, " s: only addresses that gave the right key in the last 24 h may present it"), 1u)
            << log;
        EXPECT_EQ(count_of(log, "Guessing budget back in full"), 0u) << log;

        // Paid off: the return is logged at the next key, and the stranger gets in.
        kelo_delay_ms(2 * kRepaid);
        EXPECT_STREQ(put_key(api, stranger, "1234"), "passed");
        log = storage_fixture::log_take();
        EXPECT_EQ(count_of(log, "Guessing budget back in full"), 1u) << log;
        EXPECT_EQ(count_of(log, "Guessing budget spent"), 0u) << log;

        // A day after its last right key the holder is a new address again.
        kelo_delay_ms(API_KEY_BUDGET_KNOWN_MS - (kelo_get_tick() - holder_right_at) + 1000);
        spend_budget(api, guesser);
        EXPECT_STREQ(put_key(api, holder, "1234"), "refused");
    });
}

// At most 8 addresses are kept, the oldest right key dropped first, each for 24 h.
TEST(ApiRoot, AddressesThatGaveTheKeyAreTheLastEightOfADay) {
    run([](Storage*) {
        Api api;
        api_key_budget_clear();
        api.set(ApiAccessModeKey, "1234");
        auto holder = [](int n) { return ipv4(10, 0, 6, static_cast<uint8_t>(n)); };
        const uint32_t first_at = kelo_get_tick();
        for (int n = 1; n <= API_KEY_BUDGET_KNOWN + 1; n++) {
            EXPECT_STREQ(put_key(api, holder(n), "1234"), "passed");
            kelo_delay_ms(2000);
        }
        spend_budget(api, ipv4(10, 0, 2, 11));
        EXPECT_STREQ(put_key(api, holder(1), "1234"), "refused") << "the oldest, dropped for the ninth";
        EXPECT_STREQ(put_key(api, holder(2), "1234"), "passed");
        // Holder n gave its key at first_at + 2 (n - 1) s: at first_at + 24 h + 5 s the third is a second
        // past its day, the fourth a second short of it. A new guesser spends the total in about a minute,
        // and it stays spent for about two.
        const uint32_t check_at = first_at + API_KEY_BUDGET_KNOWN_MS + 5000;
        kelo_delay_ms(check_at - kelo_get_tick() - 90000);
        spend_budget(api, ipv4(10, 0, 2, 12));
        ASSERT_LT(static_cast<int32_t>(kelo_get_tick() - check_at), 0);
        kelo_delay_ms(check_at - kelo_get_tick());
        ASSERT_TRUE(api_key_budget_locked(probe)) << "still spent";
        EXPECT_STREQ(put_key(api, holder(3), "1234"), "refused");
        EXPECT_STREQ(put_key(api, holder(4), "1234"), "passed");
    });
}

// Trusted addresses count only on their own interface: over any other they are Wi-Fi peers.
TEST(ApiRoot, TrustedAddressesOnlyOnTheirInterface) {
    run([](Storage*) {
        Api api;
        struct Row {
            uint32_t peer;
            const char* netif;
            uint8_t mode;
            const char* key;
            int status;
            const char* transport;
        };
        const Row rows[] = {
            {kUsb, "EX", ApiAccessModeDisabled, nullptr, 200, "usb"},
            {kUsb, "WL", ApiAccessModeDisabled, nullptr, 403, "wifi"},
            {kUsb, "lo", ApiAccessModeDisabled, nullptr, 403, "wifi"},
            {kUsb, "WL", ApiAccessModeKey, nullptr, 403, "wifi"},
            {kUsb, "WL", ApiAccessModeKey, "1234", 200, "wifi"},
            {kLoopback, "lo", ApiAccessModeDisabled, nullptr, 200, "wifi"},
            {kLoopback, "WL", ApiAccessModeDisabled, nullptr, 403, "wifi"},
            {kLoopback, "EX", ApiAccessModeDisabled, nullptr, 403, "wifi"},
            {kLoopback, "WL", ApiAccessModeKey, "4321", 403, "wifi"},
            {kLoopback, "WL", ApiAccessModeKey, "1234", 200, "wifi"},
            {kWifi, "EX", ApiAccessModeDisabled, nullptr, 403, "wifi"},
            {kWifi, "lo", ApiAccessModeDisabled, nullptr, 403, "wifi"},
        };
        for (const Row& row : rows) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&row.peer);
            SCOPED_TRACE(std::to_string(b[0]) + "." + std::to_string(b[3]) + " on " + row.netif + " mode " +
                         std::to_string(row.mode));
            api.set(row.mode, "1234");
            std::string head = "GET /api/status HTTP/1.1\r\n";
            if (row.key) head += std::string("X-API-Token: ") + row.key + "\r\n";
            EXPECT_EQ(api.status(row.peer, head + "\r\n", row.netif) == 403 ? 403 : 200, row.status);
            EXPECT_EQ(reply_body(api.send(row.peer, "GET /api/transport HTTP/1.1\r\n\r\n", row.netif)),
                      std::string("{\"type\":\"") + row.transport + "\"}\n");
        }
        // Their wrong keys over the Wi-Fi count like anyone's: ten lock the address out.
        api.set(ApiAccessModeKey, "1234");
        for (int i = 0; i < 10; i++) api.status(kLoopback, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 1\r\n\r\n", "WL");
        EXPECT_EQ(api.status(kLoopback, "PUT /api/nolt HTTP/1.1\r\nX-API-Token: 1234\r\n\r\n", "WL"), 403);
        EXPECT_NE(api.status(kLoopback, "PUT /api/nolt HTTP/1.1\r\n\r\n"), 403);  // the loop interface's own
    });
}

TEST(ApiRoot, LogNeverShowsAKey) {
    run([](Storage*) {
        Api api;
        api.set(ApiAccessModeKey, "91827364");
        KeloLogLevel level = kelo_log_get_level();
        kelo_log_set_level(KeloLogLevelDebug);
        storage_fixture::log_take();
        api.send(kWifi,
                 "GET /api/status/ws?a=1&X-Api-Token=91827364&&x-api-token HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n");
        api.send(kLoopback, "POST /api/access?mode=key&key=56473829 HTTP/1.1\r\n\r\n");
        api.send(kWifi, "PUT /api/nolt?key=9 HTTP/1.1\r\nX-API-Token: 56473829\r\n\r\n");
        kelo_log_set_level(level);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("GET /api/status/ws"), std::string::npos) << log;
        EXPECT_NE(log.find("Query a=1&X-Api-Token=***&&x-api-token"), std::string::npos) << log;
        EXPECT_NE(log.find("Query mode=key&key=***"), std::string::npos) << log;
        EXPECT_NE(log.find("Query key=9"), std::string::npos) << log;  // only the access route's key is secret
        EXPECT_EQ(log.find("91827364"), std::string::npos) << log;
        EXPECT_EQ(log.find("56473829"), std::string::npos) << log;
    });
}

}  // namespace
