// Requests come from any client. The first byte picks the peer (Wi-Fi, USB network or 127.0.0.1) and
// the access mode; the rest is read as the server frames it, head after head, each through the API
// root's head filter on a connection without a socket. Whatever arrives, a head is either passed on
// untouched or answered once with 200 (a pre-flight only), 400, 403 or 405 and the connection left to
// close; a Wi-Fi peer in mode 0 never gets past the filter but for the open reads and OPTIONS.
#include <http_api_root.h>
#include <kelo_hal_rtc.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kernel_fixture.h>
#include <mg_net.h>
#include <mg_net_i.h>
#include <state_publisher.h>
#include <usb_network.h>
#include <web_server.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// No board runs here: the status module's set-up reads a fixed clock.
extern "C" DateTimeMs __wrap_kelo_hal_rtc_get_datetime(void) {
    DateTimeMs now{};
    now.dt.year = 2026;
    now.dt.month = 1;
    now.dt.dayofmonth = 1;
    now.dt.dayofweek = 4;
    return now;
}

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

int g_usb_network;

// rest: the path behind "/api", without one leading "/".
bool open_read(std::string rest, HttpMethod method) {
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return method == HttpMethodOptions ||
           (method == HttpMethodGet && (rest == "version" || rest == "access" || rest == "transport"));
}

void run(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint32_t peers[] = {ipv4(10, 0, 2, 2), ipv4(10, 0, 4, 21), ipv4(127, 0, 0, 1)};
    const char* const netifs[] = {"WL", "EX", "lo"};  // each arrived on its own interface
    uint32_t peer = peers[data[0] % 3];
    const char* netif = netifs[data[0] % 3];
    uint8_t mode = static_cast<uint8_t>((data[0] / 3) % 4);  // 3: a value no setting names
    data++;
    size--;

    // The context as the route's alloc makes it, with settings of the input instead of the card's.
    auto* ctx = static_cast<ApiRootCtx*>(calloc(1, sizeof(ApiRootCtx)));
    for (size_t i = 0; i < handlers_api_root_count; i++) http_handler_add(&ctx->handlers, &handlers_api_root[i]);
    ctx->access_mode = mode;
    ctx->access_key = kelo_string_alloc_set_str("1234");
    HttpHandlerInstance api{&handlers_root[0], ctx, nullptr};
    HttpHandlersList root{&api, &api};

    const char* at = reinterpret_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        mg_http_message hm;
        int n = mg_http_parse_request(at, left, &hm);
        if (n <= 0) break;
        long long length = mg_http_content_length(&hm);
        size_t body = length < 0                                       ? 0
                      : static_cast<unsigned long long>(length) > left ? left
                                                                       : static_cast<size_t>(length);
        size_t whole = static_cast<size_t>(n) + body < left ? static_cast<size_t>(n) + body : left;

        mg_connection c{};
        mg_conn_private p{};
        c.priv = &p;
        c.pfn = reinterpret_cast<mg_event_handler_t>(1);
        c.rem_ip = peer;
        c.rem_netif[0] = netif[0];
        c.rem_netif[1] = netif[1];
        mg_iobuf_add(&c.recv, 0, at, whole);
        KeloString* path = kelo_string_alloc();
        kelo_string_printf(path, "%.*s", static_cast<int>(hm.uri.len), hm.uri.buf);
        HttpMethod method = http_method_from_str(&hm);
        bool taken = http_handle_headers(path, method, &root, &c, &hm);

        std::string sent(reinterpret_cast<const char*>(c.send.buf), c.send.len);
        std::string uri(hm.uri.buf, hm.uri.len);
        if (!taken) {
            if (!sent.empty() || c.pfn == nullptr || c.recv.len != whole) abort();
            // Past the filter: only what the rule lets through.
            if (peer == peers[0] && mode != ApiAccessModeEnabled && mode != ApiAccessModeKey &&
                uri.compare(0, 4, "/api") == 0 && !open_read(uri.substr(4), method))
                abort();
        } else {
            // Answered once, the head dropped, the body left as raw data, closing after the answer.
            mg_http_message reply;
            int head = mg_http_parse_response(sent.data(), sent.size(), &reply);
            if (head <= 0 ||
                static_cast<size_t>(head) + static_cast<size_t>(mg_http_content_length(&reply)) != sent.size())
                abort();
            if (reply.status != 400 && reply.status != 403 && reply.status != 405 &&
                !(reply.status == 200 && method == HttpMethodOptions))
                abort();
            if (c.pfn != nullptr || !c.is_draining || c.recv.len != whole - static_cast<size_t>(n)) abort();
        }
        kelo_string_free(path);
        mg_iobuf_free(&c.recv);
        mg_iobuf_free(&c.send);
        at += whole;
        left -= whole;
    }
    http_handlers_free(&ctx->handlers);
    kelo_string_free(ctx->access_key);
    free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        kelo_log_init();
        kelo_log_set_level(KeloLogLevelNone);
        kelo_record_init();
    }
    // A bare kernel task per input: the records and strings need a thread context, and the task leaves
    // nothing behind on the firmware heap.
    kernel_fixture::run([&] {
        if (!ready) kelo_record_create(RECORD_USB_NETWORK, &g_usb_network);
        if (!ready) kelo_record_create(RECORD_STATE_PUBLISHER, &g_usb_network);  // a stand-in: nothing streams
        ready = true;
        run(data, size);
    });
    return 0;
}
