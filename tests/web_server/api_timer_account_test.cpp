// The timer, account and smart-home modules of the HTTP API on the real web server thread, in virtual
// time: the timer service on its thread, the MQTT service against a broker peer on the stack's loop
// interface, the Matter service against the co-processor model's Matter stack. Clients are threads
// with netconns to 127.0.0.1:80 (a loopback peer passes the access check).
#include <board_fixture.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_rtc.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <matter.h>
#include <memmgr.h>
#include <mqtt_i.h>
#include <nolt_timer_i.h>
#include <settings_fixture.h>
#include <state_publisher.h>
#include <usb_network.h>
#include <web_server.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "lwip/api.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "net_fixture.h"

// No peer of these tests is a USB-network client.
extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

// A serializer that returns nothing, for the death test.
std::atomic<bool> g_serializer_fails{false};
// With the linker's wrap option for this symbol, ordinary calls land in the __wrap_ function and
// the __real_ name reaches the genuine serializer. Calls pass straight through until a test sets
// the flag, so the snapshot tests see real output.
extern "C" char* __real_nolt_timer_snapshot_serialize(const NoltTimerSnapshot* snapshot);
extern "C" char* __wrap_nolt_timer_snapshot_serialize(const NoltTimerSnapshot* snapshot) {
    return g_serializer_fails ? nullptr : __real_nolt_timer_snapshot_serialize(snapshot);
}

namespace {

using broker_peer::Broker;
using broker_peer::contains;

// Only the address is used: run() registers it as the data of the USB network record and of the
// state publisher record, so opening either yields a pointer that is not null. There is no service
// object behind it, only an int.
int g_usb_network_record;

// The defaults double as "no reply": a status of 0 and empty strings match no expected answer, so
// a missing reply fails the comparisons without a crash.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// What a client received: the replies in order, whether the server closed, and when the first byte came.
struct Exchange {
    std::vector<Reply> replies;
    bool closed = false;
    uint32_t first_reply_ms = 0;  // from the request's write
    // Gives an empty Reply unless exactly one came, so two replies on a connection fail the same
    // way as none. The reference may point into this Exchange and must not outlive it; request()
    // therefore returns a copy.
    const Reply& only() const {
        static const Reply none;
        return replies.size() == 1 ? replies[0] : none;
    }
};

// Splits a byte stream into replies and stops silently at the first one that is incomplete or has
// no usable length. A 38-byte head with Content-Length 2 makes a reply of 40 bytes, so the next
// parse starts at offset 40. exchange() also calls this on partial data to learn whether a whole
// reply is in.
std::vector<Reply> parse_replies(const std::string& text) {
    std::vector<Reply> out;
    size_t at = 0;
    while (at < text.size()) {
        mg_http_message hm;
        int n = mg_http_parse_response(text.data() + at, text.size() - at, &hm);
        // The parsed message is read only when n is positive, that is, when a whole head was
        // found; otherwise -1 stands for "stop here".
        long long length = n > 0 ? mg_http_content_length(&hm) : -1;
        if (length < 0 || at + n + static_cast<size_t>(length) > text.size()) break;
        out.push_back({hm.status, std::string(hm.head.buf, hm.head.len), text.substr(at + n, size_t(length))});
        at += size_t(n) + size_t(length);
    }
    return out;
}

// One connection to 127.0.0.1:80 on the calling thread: writes the bytes, reads until the server closes
// or `idle_ms` pass after a complete reply (keep-alive), at most 30 s.
Exchange exchange(const std::string& bytes, uint32_t idle_ms = 200) {
    Exchange out;
    netconn* conn = netconn_new(NETCONN_TCP);
    ip_addr_t server;
    IP4_ADDR(ip_2_ip4(&server), 127, 0, 0, 1);
    EXPECT_EQ(netconn_connect(conn, &server, 80), ERR_OK);
    // tcp_nagle_disable is a raw lwIP call on a control block that the TCP/IP thread also uses, so
    // it needs the core lock. Without Nagle's algorithm small segments leave at once, which keeps
    // the measured reply times free of waits for acknowledgements.
    LOCK_TCPIP_CORE();
    tcp_nagle_disable(conn->pcb.tcp);
    UNLOCK_TCPIP_CORE();
    EXPECT_EQ(netconn_write(conn, bytes.data(), bytes.size(), NETCONN_COPY), ERR_OK);
    // Switched only after the write, which should block until all bytes are queued. From here on
    // netconn_recv returns ERR_WOULDBLOCK when nothing is there, so the loop can check the idle
    // time and the overall limit.
    netconn_set_nonblocking(conn, 1);
    // The clock starts once the request is written. The unsigned difference in the loop stays
    // right even if the tick counter wraps.
    const uint32_t start = kelo_get_tick();
    std::string received;
    uint32_t quiet_since = 0;
    while (kelo_get_tick() - start < 30000) {
        netbuf* buf = nullptr;
        err_t err = netconn_recv(conn, &buf);
        if (err == ERR_WOULDBLOCK) {
            // The idle limit counts only once a complete reply is in. Otherwise a link request,
            // which may stay silent for 3000 ms, would be abandoned after 200 ms. The initial 0 in
            // quiet_since does no harm, because a parsed reply means that data has already set it.
            if (!parse_replies(received).empty() && kelo_get_tick() - quiet_since >= idle_ms) break;
            kelo_delay_ms(5);
            continue;
        }
        // Every error other than "nothing yet" counts as closed, a reset as well as an orderly
        // end. Leaving through the idle limit or the 30 s limit keeps closed false.
        if (err != ERR_OK) {
            out.closed = true;
            break;
        }
        if (received.empty()) out.first_reply_ms = kelo_get_tick() - start;
        void* data;
        u16_t length;
        // One netbuf can hold a chain of segments, and netbuf_data shows only the current one.
        // netbuf_next returns a negative value when there is no further segment, so the loop body
        // runs at least once and takes them all.
        do {
            netbuf_data(buf, &data, &length);
            received.append(static_cast<char*>(data), length);
        } while (netbuf_next(buf) >= 0);
        netbuf_delete(buf);
        quiet_since = kelo_get_tick();
    }
    netconn_close(conn);
    netconn_delete(conn);
    out.replies = parse_replies(received);
    return out;
}

// The close header makes the server end the connection, so exchange() returns on the close and
// does not sit out the idle time. When no single reply comes, the expectation fails but the test
// goes on with an empty Reply.
Reply request(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    // An empty body sends no Content-Length at all, which is what the table rows with an empty PUT
    // body exercise.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Exchange e = exchange(text + "\r\n" + body);
    EXPECT_EQ(e.replies.size(), 1u) << method << " " << target;
    return e.only();
}

// An exchange on a thread of its own, for requests that wait.
class Client {
public:
    // The thread gets a pointer to this object and starts in the constructor body, when all
    // members are already initialised. The object must stay at its address until the join.
    explicit Client(std::string bytes) : bytes_(std::move(bytes)) {
        thread_ = kelo_thread_alloc_ex("Client", 4096, main, this);
        kelo_thread_start(thread_);
    }
    // Joining here keeps the thread from writing into a destroyed object when a failed ASSERT
    // leaves the test early.
    ~Client() { join(); }
    // The thread fills result_ without a lock, so the result may be read only after the join that
    // this method performs. A second call finds no thread and returns the same result.
    const Exchange& join() {
        if (thread_) {
            kelo_thread_join(thread_);
            kelo_thread_free(thread_);
            thread_ = nullptr;
        }
        return result_;
    }

private:
    static int32_t main(void* context) {
        Client* self = static_cast<Client*>(context);
        // The per-thread network set-up encloses all netconn work of this thread; it is undone
        // only after exchange() has deleted its connection.
        network_init_current_thread(nullptr);
        self->result_ = exchange(self->bytes_);
        network_deinit_current_thread(nullptr);
        return 0;
    }
    std::string bytes_;
    Exchange result_;
    KeloThread* thread_ = nullptr;
};

// Polls every 10 ms and asks once more at the end, so a condition met during the last sleep still
// counts. A condition that holds at once is evaluated twice, so it must have no side effects and
// must stay true.
bool wait_for(const std::function<bool()>& done, uint32_t ms = 20000) {
    for (uint32_t waited = 0; waited < ms && !done(); waited += 10) kelo_delay_ms(10);
    return done();
}

// ---- the services ----

std::atomic<NoltTimer*> g_timer{nullptr};
// The global is set after the record is created, so whoever sees g_timer set, as run() does when
// it waits, can rely on the record. The event loop then runs on this same thread.
int32_t timer_main(void*) {
    NoltTimer* timer = nolt_timer_boot();
    kelo_record_create(RECORD_NOLT_TIMER, timer);
    g_timer = timer;
    kelo_event_loop_run(timer->event_loop);
    return 0;
}

std::atomic<Mqtt*> g_mqtt{nullptr};
// Publishes the record first and the global second, like timer_main. This thread alone polls the
// Mongoose manager, so other threads reach the service by messages.
int32_t mqtt_main(void*) {
    Mqtt* mqtt = mqtt_alloc();
    kelo_record_create(RECORD_MQTT, mqtt);
    g_mqtt = mqtt;
    for (;;) mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
    return 0;
}

// What the Wi-Fi service's subscriber posts to the MQTT service.
void mqtt_wifi(WifiState state) {
    MqttApiMessage message = {};
    message.type = MqttApiMessageTypeWifiState;
    message.data.wifi_state.state = uint8_t(state);
    // mg_wakeup is Mongoose's way to hand bytes to a connection whose manager is polled on another
    // thread. Both globals must be set by then, so this may be called only after run() has seen
    // g_mqtt.
    mg_wakeup(&g_mqtt.load()->mgr, g_mqtt.load()->api_connection_id, &message, sizeof(message));
}

// The app id is assigned before the start, so the service never runs a moment without it. Nobody
// joins or frees these threads here.
void start(const char* name, const char* appid, size_t stack, KeloThreadCallback entry) {
    KeloThread* thread = kelo_thread_alloc_service(name, stack, entry, nullptr);
    kelo_thread_set_appid(thread, appid);
    kelo_thread_start(thread);
}

struct Options {
    bool matter_silent = false;  // the model's Matter stack never answers
};

// The web server, the timer, MQTT and Matter services on a card whose MQTT settings name the broker
// peer; Wi-Fi is not up yet (MQTT NotConnected). The body runs with the broker.
void run(const Options& options, const std::function<void(Storage*, Broker&)>& body,
         storage_fixture::Card* card_out = nullptr) {
    net_fixture::run(
        [&](Storage* storage) {
            // Parents come before their children, so each folder's parent exists when it is made.
            for (const char* dir : {"/ext/apps_data", "/ext/apps_data/mqtt", "/ext/apps_assets", "/ext/apps_assets/ca",
                                    "/ext/apps_assets/matter"}) {
                storage_simply_mkdir(storage, dir);
            }
            // The card's files are written before any service thread starts, so a service that
            // reads them while booting finds them.
            settings_fixture::write(storage, "/ext/apps_data/mqtt/settings.json",
                                    R"({"version": 1, "values": {"profile": "custom", "custom_url": )"
                                    R"("mqtt://127.0.0.1:1883"}})");
            settings_fixture::write(storage, MQTT_CA_BUNDLE_PATH, "# test bundle\n");
            settings_fixture::write(storage, "/ext/apps_assets/matter/cd-production.der", std::string(300, 'c'));
            kelo_record_create(RECORD_USB_NETWORK, &g_usb_network_record);
            kelo_record_create(RECORD_STATE_PUBLISHER, &g_usb_network_record);  // a stand-in: nothing streams
            kelo_hal_serial_control_init();
            kelo_hal_interrupt_init();
            coproc::attach(coproc::Config{});
            // Set before the Matter service starts, so that its very first call already meets the
            // chosen behaviour.
            coproc::matter_set_silent(options.matter_silent);
            start("IntercomSrv", "intercom", 2048, intercom_srv);
            start("MatterSrv", "matter", 4096, matter_srv);
            start("NoltTimer", "nolt_timer", 4096, timer_main);
            // Constructed before the MQTT service starts and destroyed when this lambda ends,
            // after the Wi-Fi loss below has been posted, so the broker peer outlives the
            // connected phase.
            Broker broker;
            start("MqttSrv", "mqtt", 8192, mqtt_main);
            start("WebSrv", "web_server", 8192, web_srv_start);
            // A failure here returns from the lambda and skips the body, which uses these services
            // without checking the pointers.
            ASSERT_TRUE(wait_for([] { return g_timer && g_mqtt && kelo_record_exists(RECORD_MATTER); }));
            kelo_delay_ms(100);  // the listener
            body(storage, broker);
            // A failed ASSERT in the body returns only from the body, so these two steps still
            // run.
            mqtt_wifi(WifiStateDisconnected);
            coproc::detach();
        },
        card_out);
}

// Replies are compared byte for byte. The fixed answers end in a line feed, as do the account
// replies, while the snapshot and smart-home documents have none.
const char* kOk = "{\"result\":\"OK\"}\n";
// The text is inserted without escaping, so it suits only texts free of quotes and backslashes.
std::string error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// The rest must begin with its own slash, since none is added after the serial. The serial is read
// from the running service, so the topic can be built only once g_mqtt is set.
std::string device_topic(const std::string& rest) {
    return std::string("devices/") + kelo_string_get_cstr(g_mqtt.load()->device_serial) + rest;
}

// Being connected is not enough: the second wait sees the PIN topic reach the broker, since a PIN
// published before the subscription would be lost. The ASSERTs return only from this helper, not
// from the calling test.
void connect_mqtt(Broker& broker) {
    mqtt_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_for([&] { return mqtt_get_status(g_mqtt) == MqttStatusConnectedNotLinked; }));
    ASSERT_TRUE(wait_for([&] { return broker.count("/down/v1/link/otp") == 1; }));
}

// Linking happens when the service handles a token on the device's own topic, so connect_mqtt has
// to come first. Waiting for the status means the caller's next request already sees the linked
// account.
void link_account(Broker& broker, const std::string& token_json) {
    broker.publish(device_topic("/down/v1/link/token"), token_json, 2);
    ASSERT_TRUE(wait_for([&] { return mqtt_get_status(g_mqtt) == MqttStatusConnectedLinked; }));
}

// ---- the timer ----

TEST(ApiTimerAccount, TimerSnapshotAndProfiles) {
    run({}, [](Storage*, Broker&) {
        // The snapshot as the serializer wrote it, without a line feed.
        Reply snapshot = request("GET", "/api/nolt/snapshot");
        ASSERT_EQ(snapshot.status, 200);
        EXPECT_EQ(snapshot.body.rfind("{\"snapshot\":{", 0), 0u) << snapshot.body;
        EXPECT_NE(snapshot.body.back(), '\n');
        EXPECT_NE(snapshot.head.find("Content-Type: application/json\r\n"), std::string::npos);
        // Not newer than the timer's (timestamp 0): accepted by the API, ignored by the timer.
        const std::string old_simple =
            R"({"snapshot":{"type":"SIMPLE","card_id":"0123abcd-4567-89ef-ABCD-0123456789ab","is_paused":true,)"
            R"("time_left_ms":1000},"snapshot_timestamp_ms":0})";
        Reply put = request("PUT", "/api/nolt/snapshot", old_simple);
        EXPECT_EQ(put.status, 200);
        EXPECT_EQ(put.body, kOk);
        // Comparing the whole document shows that the accepted PUT changed nothing in the timer.
        EXPECT_EQ(request("GET", "/api/nolt/snapshot").body, snapshot.body);
        // The rest of the path is not looked at.
        EXPECT_EQ(request("GET", "/api/nolt/snapshot/anything").body, snapshot.body);

        // A changed profile comes back as the timer stored it.
        Reply profile = request("GET", "/api/nolt/profiles/custom");
        ASSERT_EQ(profile.status, 200);
        std::string changed = profile.body;
        size_t at = changed.find("\"title\":\"");
        ASSERT_NE(at, std::string::npos) << changed;
        // The searched text is 9 characters long, so the insertion lands just inside the title's
        // opening quote: a title "Work" would become "Deep Work".
        changed.insert(at + 9, "Deep ");
        // Newer than the timer's copy, and not from the future.
        at = changed.find("\"profile_timestamp_ms\":");
        ASSERT_NE(at, std::string::npos) << changed;
        // The key with its quotes and colon takes 23 characters, so parsing starts at the first
        // digit and stops at the brace. One more than the stored stamp is the smallest value that
        // counts as newer.
        const long long stamp = std::stoll(changed.substr(at + 23)) + 1;
        // Everything behind the stamp is replaced by a single brace, which relies on the stamp
        // being the last field of the document.
        changed = changed.substr(0, at) + "\"profile_timestamp_ms\":" + std::to_string(stamp) + "}";
        EXPECT_EQ(request("PUT", "/api/nolt/profiles/custom", changed).body, kOk);
        EXPECT_EQ(request("GET", "/api/nolt/profiles/custom").body, changed);
        // The slots are separate: the write to custom must not show up in nolt.
        EXPECT_NE(request("GET", "/api/nolt/profiles/nolt").body, changed);

        struct Case {
            const char* method;
            const char* target;
            std::string body;
            int status;
            std::string reply;
        };
        // The PUT to "work" carries a valid document, so only the slot name can be the reason for
        // its refusal. The cut snapshot lacks nothing but its closing brace.
        const Case cases[] = {
            {"GET", "/api/nolt/profiles", "", 400, error("Invalid profile slot name")},
            {"GET", "/api/nolt/profiles/", "", 400, error("Invalid profile slot name")},
            {"GET", "/api/nolt/profiles/work", "", 400, error("Invalid profile slot name")},
            {"GET", "/api/nolt/profiles/nolt/x", "", 400, error("Invalid profile slot name")},
            {"PUT", "/api/nolt/profiles/work", changed, 400, error("Invalid profile slot name")},
            {"PUT", "/api/nolt/profiles/nolt", "{\"title\":", 400, error("Failed to parse profile")},
            {"PUT", "/api/nolt/profiles/nolt", "", 400, error("Failed to parse profile")},
            {"PUT", "/api/nolt/snapshot", "{}", 400, error("Failed to parse snapshot")},
            {"PUT", "/api/nolt/snapshot", old_simple.substr(0, old_simple.size() - 1), 400,
             error("Failed to parse snapshot")},
            {"POST", "/api/nolt/snapshot", "", 405, error("Method Not Allowed")},
            {"DELETE", "/api/nolt/profiles/nolt", "", 405, error("Method Not Allowed")},
        };
        for (const Case& c : cases) {
            Reply reply = request(c.method, c.target, c.body);
            EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
            EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.target << " " << c.body;
        }
        // None of the refused requests may have touched the stored profile.
        EXPECT_EQ(request("GET", "/api/nolt/profiles/custom").body, changed);
    });
}

// A body is read by its length only: the bytes behind it (the next request) are not part of it.
TEST(ApiTimerAccount, BodiesAreReadByTheirLength) {
    run({}, [](Storage*, Broker&) {
        Reply profile = request("GET", "/api/nolt/profiles/nolt");
        std::string doc = profile.body;
        // The announced length is one short, and the byte right behind it is the missing brace.
        // For a document of 500 bytes the header says 499 and byte 500 is the brace in front of
        // GET. A parser running past the length would find a complete profile and accept it.
        std::string text = "PUT /api/nolt/profiles/nolt HTTP/1.1\r\nContent-Length: " + std::to_string(doc.size() - 1) +
                           "\r\n\r\n" + doc.substr(0, doc.size() - 1) +
                           "}GET /api/nolt/snapshot HTTP/1.1\r\nConnection: close\r\n\r\n";
        Exchange e = exchange(text);
        // What follows the first reply is left open, because the leading brace spoils the second
        // request line.
        ASSERT_GE(e.replies.size(), 1u);
        EXPECT_EQ(e.replies[0].body, error("Failed to parse profile"));
    });
}

TEST(ApiTimerAccount, SerializerReturningNothingIsABrokenContract) {
    // In this style the death test's child starts the test program afresh, and does not continue
    // from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole set-up runs inside the statement, so the services live and die in the child. The
    // flag is set there too and stays false for the tests that follow.
    EXPECT_DEATH(run({},
                     [](Storage*, Broker&) {
                         g_serializer_fails = true;
                         request("GET", "/api/nolt/snapshot");
                     }),
                 "kelo_check failed");
}

// ---- the account ----

TEST(ApiTimerAccount, AccountStatusInfoProfileAndUnlink) {
    run({}, [](Storage*, Broker& broker) {
        auto status = [] { return request("GET", "/api/account/status").body; };
        EXPECT_EQ(status(), "{\"status\":\"disconnected\"}\n");
        EXPECT_EQ(request("POST", "/api/account/link").body, error("Not connected"));
        EXPECT_EQ(request("GET", "/api/account/info").body, "{\"linked\":false}\n");
        EXPECT_EQ(request("GET", "/api/account/profile").body,
                  "{\"profile\":\"custom\",\"custom_url\":\"mqtt://127.0.0.1:1883\"}\n");
        connect_mqtt(broker);
        EXPECT_EQ(status(), "{\"status\":\"connected\"}\n");

        // Texts from the cloud are escaped: a quote or backslash stays inside its string.
        link_account(broker, R"({"session_id":"s-\"1\\","token":"tok-1","email":"a@b.test","user_id":"u-1"})");
        // Linked and not linked both read as connected here; the info route below tells them
        // apart.
        EXPECT_EQ(status(), "{\"status\":\"connected\"}\n");
        // The exact comparison also shows that the token itself is not handed out.
        EXPECT_EQ(request("GET", "/api/account/info").body,
                  "{\"linked\":true,\"id\":\"s-\\\"1\\\\\",\"email\":\"a@b.test\",\"user_id\":\"u-1\"}\n");
        EXPECT_EQ(request("POST", "/api/account/link").body, error("Already linked"));

        // Only DELETE on the module's own path; it unlinks, and the broker sees the device topics again.
        Reply get = request("GET", "/api/account");
        EXPECT_EQ(get.status, 405);
        EXPECT_NE(get.head.find("Allow: DELETE\r\n"), std::string::npos) << get.head;
        EXPECT_EQ(request("PUT", "/api/account/").status, 405);
        // Clearing before the DELETE makes the later count cover only the subscriptions made after
        // the unlink.
        broker.clear();
        EXPECT_EQ(request("DELETE", "/api/account").body, kOk);
        ASSERT_TRUE(wait_for([&] { return mqtt_get_status(g_mqtt) == MqttStatusConnectedNotLinked; }));
        ASSERT_TRUE(wait_for([&] { return broker.count("SUBSCRIBE devices/") == 2; }));
        EXPECT_EQ(request("GET", "/api/account/info").body, "{\"linked\":false}\n");

        struct Case {
            std::string query;
            int status;
            std::string profile;  // GET afterwards ("" when unchanged)
        };
        // A leading part of a name is enough: "loc" selects local and "p" prod, whereas "prodx"
        // and the 64 letters match nothing. Custom needs the custom_url parameter as well. In the
        // last row the URL is percent-decoded first and then escaped again for JSON.
        const Case cases[] = {
            {"", 400, ""},
            {"?custom_url=x", 400, ""},
            {"?profile=", 400, ""},
            {"?profile=prodx", 400, ""},
            {"?profile=custom", 400, ""},
            {"?profile=" + std::string(64, 'p'), 400, ""},
            {"?profile=loc", 200, "{\"profile\":\"local\"}\n"},
            {"?profile=p", 200, "{\"profile\":\"prod\"}\n"},
            {"?profile=dev", 200, "{\"profile\":\"dev\"}\n"},
            {"?profile=c&custom_url=mqtt%3A%2F%2Fb%22q%5C", 200,
             "{\"profile\":\"custom\",\"custom_url\":\"mqtt://b\\\"q\\\\\"}\n"},
        };
        // Carries the last known answer from row to row, so a refused request is checked to leave
        // the profile as it was. The rows therefore depend on their order.
        std::string before = request("GET", "/api/account/profile").body;
        for (const Case& c : cases) {
            Reply reply = request("POST", "/api/account/profile" + c.query);
            EXPECT_EQ(reply.status, c.status) << c.query;
            EXPECT_EQ(reply.body, c.status == 200 ? kOk : error("Bad Request")) << c.query;
            std::string now = request("GET", "/api/account/profile").body;
            EXPECT_EQ(now, c.profile.empty() ? before : c.profile) << c.query;
            before = now;
        }
        // An empty custom URL: the client stays in Error.
        EXPECT_EQ(request("POST", "/api/account/profile?profile=custom&custom_url=").body, kOk);
        ASSERT_TRUE(wait_for([] { return mqtt_get_status(g_mqtt) == MqttStatusError; }));
        EXPECT_EQ(status(), "{\"status\":\"error\"}\n");
    });
}

// ---- the link request ----

const std::string kLink = "POST /api/account/link HTTP/1.1\r\n\r\n";

TEST(ApiTimerAccount, LinkWaitsForThePinOrTimesOut) {
    run({}, [](Storage*, Broker& broker) {
        connect_mqtt(broker);
        // Two requests waiting on two connections each get the PIN; the expiry's low 32 bits.
        broker.clear();
        {
            Client first(kLink);
            Client second(kLink);
            // Both requests must have reached the broker before the PIN is published; one that
            // arrived later would miss it and run into the timeout.
            ASSERT_TRUE(wait_for([&] { return broker.count("link/request qos=2") == 2; }));
            // The code decodes to 12"345, of which the reply keeps the first four characters,
            // 12"3, with the quote escaped again. The expiry is 4294967296 + 100, so its low 32
            // bits are 100.
            broker.publish(device_topic("/down/v1/link/otp"), R"({"code":"12\"345","expires_at":4294967396})", 2);
            for (Client* client : {&first, &second}) {
                const Exchange& e = client->join();
                EXPECT_EQ(e.only().status, 200);
                EXPECT_EQ(e.only().body, "{\"code\":\"12\\\"3\",\"expires_at\":100}\n");
                // The request did not ask for a close, so it is the server that ends the
                // connection after a link reply.
                EXPECT_TRUE(e.closed);
            }
        }

        // No answer: 500 after 3000 ms; the timer, the subscription and the context are gone.
        kelo_delay_ms(500);
        broker.clear();
        // Sampled while no request is under way, so an equal figure afterwards shows that the
        // timed-out request gave back all it had taken.
        size_t heap = memmgr_get_free_heap();
        Exchange timeout = exchange(kLink);
        EXPECT_EQ(timeout.only().status, 500);
        EXPECT_EQ(timeout.only().body, error("PIN request timeout"));
        EXPECT_TRUE(timeout.closed);
        EXPECT_GE(timeout.first_reply_ms, 3000u);
        // The 100 ms of slack cover the polling on the way, such as the 5 ms steps in exchange().
        EXPECT_LT(timeout.first_reply_ms, 3100u);
        kelo_delay_ms(200);
        EXPECT_EQ(web_srv_get_mgr()->timers, nullptr);  // the server has no timer of its own
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        // A PIN now reaches no request (nor the freed context).
        broker.publish(device_topic("/down/v1/link/otp"), R"({"code":"9999","expires_at":5})", 2);
        // Lets the late PIN arrive and be dropped before the next request starts waiting;
        // otherwise 9999 could answer that one.
        kelo_delay_ms(200);

        // A second request pipelined on a waiting connection is never dispatched.
        broker.clear();
        Client pipelined(kLink + kLink);
        // Waits for at least one, not exactly one, so a wrongly dispatched second request is
        // caught by the exact count at the end. The 100 ms that follow give it the time to appear.
        ASSERT_TRUE(wait_for([&] { return broker.count("link/request qos=2") >= 1; }));
        kelo_delay_ms(100);
        broker.publish(device_topic("/down/v1/link/otp"), R"({"code":"4321","expires_at":7})", 2);
        const Exchange& e = pipelined.join();
        ASSERT_EQ(e.replies.size(), 1u);
        EXPECT_EQ(e.replies[0].body, "{\"code\":\"4321\",\"expires_at\":7}\n");
        EXPECT_TRUE(e.closed);
        EXPECT_EQ(broker.count("link/request qos=2"), 1u);
        EXPECT_EQ(web_srv_get_mgr()->timers, nullptr);
    });
}

// ---- the smart home ----

TEST(ApiTimerAccount, SmartHomeWithoutAnAnsweringStack) {
    run({.matter_silent = true}, [](Storage*, Broker&) {
        // No switch report yet, and every call that needs the stack fails.
        EXPECT_EQ(request("GET", "/api/smart_home/switch").status, 503);
        EXPECT_EQ(request("GET", "/api/smart_home/switch").body, error("Smart home unavailable"));
        EXPECT_EQ(request("POST", "/api/smart_home/pairing").body, error("Smart home unavailable"));
        // The figures are the service's own: no status time yet, so no timestamp.
        EXPECT_EQ(request("GET", "/api/smart_home/pairing").body,
                  "{\"fabric_count\":0,\"latest_pairing_status\":{\"value\":\"never_started\"}}");
    });
}

TEST(ApiTimerAccount, SmartHomeSwitchAndPairing) {
    run({}, [](Storage*, Broker&) {
        // Opened so that the test can read the service's own state and figures next to what the
        // API reports.
        Matter* matter = static_cast<Matter*>(kelo_record_open(RECORD_MATTER));
        // Until the first report arrives, the switch route would answer 503, as in the test above.
        ASSERT_TRUE(wait_for([&] {
            uint8_t state;
            kelo_state_get(matter_get_switch_state(matter), &state);
            return state != MatterSwitchStateUnknown;
        }));
        EXPECT_EQ(request("GET", "/api/smart_home/switch").body, "{\"state\":false}");
        struct Case {
            std::string body;
            int status;
            std::string state;    // GET afterwards
            std::string startup;  // the start-up mode the stack got ("" none)
        };
        // The switch state carries over from row to row, so the order matters. The number 1 is not
        // taken for true, a start-up mode alone leaves the state as it was, and an unknown mode is
        // accepted but reaches the stack as "off".
        const Case cases[] = {
            {"{}", 400, "{\"state\":false}", ""},
            {"{\"state\":1}", 400, "{\"state\":false}", ""},
            {"{\"state\":true}", 200, "{\"state\":true}", ""},
            {"{\"startup\":\"last\"}", 200, "{\"state\":true}", "last"},
            {"{\"startup\":\"sometimes\"}", 200, "{\"state\":true}", "off"},
            {"{\"state\":false,\"startup\":\"toggle\"}", 200, "{\"state\":false}", "toggle"},
        };
        for (const Case& c : cases) {
            // Only log entries added after this point belong to the row; without the mark, an
            // earlier row's start-up mode would be found again.
            const size_t seen = coproc::matter_log().size();
            Reply reply = request("POST", "/api/smart_home/switch", c.body);
            EXPECT_EQ(reply.status, c.status) << c.body;
            EXPECT_EQ(reply.body, c.status == 200 ? kOk : error("Bad Request")) << c.body;
            kelo_delay_ms(100);
            EXPECT_EQ(request("GET", "/api/smart_home/switch").body, c.state) << c.body;
            std::string startup;
            std::vector<std::string> log = coproc::matter_log();
            for (size_t i = seen; i < log.size(); i++) {
                // The prefix with its space is 18 characters long, so "SwitchStartupMode toggle"
                // yields "toggle". If there are several entries, the last one wins.
                if (log[i].rfind("SwitchStartupMode ", 0) == 0) startup = log[i].substr(18);
            }
            EXPECT_EQ(startup, c.startup) << c.body;
        }

        Reply window = request("POST", "/api/smart_home/pairing");
        ASSERT_EQ(window.status, 200);
        // Read after the reply, so the end of the window lies at most 900000 ms (15 minutes) ahead
        // of it. The lower bound allows a second for the time that has passed since the window
        // opened.
        uint64_t now_ms = uint64_t(kelo_hal_rtc_get_timestamp_ms());
        const std::string& w = window.body;
        size_t at = w.find("{\"available_until\":\"");
        ASSERT_EQ(at, 0u) << w;
        // The opening text takes 20 characters, and the number sits inside quotes, so parsing
        // stops at the closing one.
        uint64_t until = std::stoull(w.substr(20));
        EXPECT_GE(until, now_ms + 900000 - 1000);
        EXPECT_LE(until, now_ms + 900000);
        EXPECT_NE(w.find("\",\"qr_code\":\"MT:"), std::string::npos) << w;
        EXPECT_NE(w.find("\",\"manual_code\":\""), std::string::npos) << w;
        EXPECT_EQ(w.back(), '}');

        EXPECT_EQ(coproc::matter_controller_commission(true), "");
        kelo_delay_ms(600);  // the result comes 500 ms after Started
        MatterCommissionedFabrics fabrics{};
        // The expected timestamp comes from the service itself, not from the test's clock. The API
        // reports it divided by 1000 with the remainder dropped, so 5999 would read as 5.
        ASSERT_EQ(matter_get_commissioned_fabrics(matter, &fabrics), MatterStatusOk);
        EXPECT_EQ(request("GET", "/api/smart_home/pairing").body,
                  "{\"fabric_count\":1,\"latest_pairing_status\":{\"value\":\"completed_successfully\",\"timestamp\":" +
                      std::to_string(fabrics.last_status_at / 1000) + "}}");
        EXPECT_EQ(request("DELETE", "/api/smart_home/pairing").body, kOk);
        kelo_delay_ms(100);
        EXPECT_EQ(request("PUT", "/api/smart_home/pairing").status, 405);
        // An unknown name under the module is 404, while a known path with the wrong method, as
        // just above, is 405.
        EXPECT_EQ(request("GET", "/api/smart_home/pairings").status, 404);

        // A call the stack leaves unanswered.
        coproc::matter_set_silent(true);
        // The same request succeeded earlier in this test, so the error comes from the stack's
        // silence alone.
        EXPECT_EQ(request("POST", "/api/smart_home/pairing").body, error("Smart home unavailable"));
        coproc::matter_set_silent(false);
        kelo_record_close(RECORD_MATTER);
    });
}

}  // namespace
