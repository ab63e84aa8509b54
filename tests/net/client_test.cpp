// The networking library's client side on the stack's loop interface in virtual time: connection
// events, the HTTP client, failures, timers, wake-ups and draining, and TLS against openssl s_server
// on the host through a relay.
#include <chip_host.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <mg_net.h>

#include <string>
#include <vector>

#include "host_command.h"
#include "lwip/api.h"
#include "net_fixture.h"

namespace {

using net_fixture::Peer;
using net_fixture::Step;

// Indexed directly by the event number in the handler, so the order has to follow the library's
// event values.
const char* const kNames[] = {"ERROR", "OPEN",  "POLL",  "RESOLVE", "CONNECT", "TLS_HS",
                              "READ",  "WRITE", "CLOSE", "HDRS",    "MSG",     "WAKEUP"};

// One record per connection, handed over as fn_data. The test sets detach, send_get, tls_name and
// ca before connecting, and the handler fills in the rest. The record has to outlive its
// connection, since even the closing event writes to it.
struct Seen {
    std::vector<std::string> events;  // without POLL, READ and WRITE
    std::string error;
    std::string body;  // of MSG, or the raw bytes after a detach
    std::string head;  // of HDRS
    std::string wakeup;
    int status = 0;
    bool detach = false;  // detach at HDRS
    bool closed = false;
    bool send_get = true;
    std::string tls_name;
    std::string ca;
};

void handler(mg_connection* c, int ev, void* ev_data) {
    Seen* seen = static_cast<Seen*>(c->fn_data);
    // How often POLL, READ and WRITE come depends on timing and on how the bytes are split;
    // leaving them out lets the tests compare whole event lists exactly.
    if (ev != MG_EV_POLL && ev != MG_EV_READ && ev != MG_EV_WRITE) seen->events.push_back(kNames[ev]);
    switch (ev) {
        case MG_EV_ERROR: seen->error = static_cast<const char*>(ev_data); break;
        case MG_EV_CONNECT:
            // Either field is enough to start TLS. That way the case with an authority but an
            // empty name still reaches mg_tls_init and gets its error, instead of silently going
            // on in plain text.
            if (!seen->ca.empty() || !seen->tls_name.empty()) {
                mg_tls_opts opts = {mg_str_n(seen->ca.data(), seen->ca.size()), mg_str(seen->tls_name.c_str())};
                mg_tls_init(c, &opts);
            }
            // Queued right after the TLS setup; in the TLS cases the handshake still completes
            // first, as their event lists show TLS_HS before HDRS.
            if (seen->send_get) mg_printf(c, "GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n");
            break;
        case MG_EV_HTTP_HDRS: {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            // Copied at once, because the message points into the receive buffer, which the detach
            // branch changes a few lines later.
            seen->head.assign(hm->head.buf, hm->head.len);
            seen->status = hm->status;
            if (seen->detach) {
                // The head is removed before detaching, so the buffer then holds body bytes only.
                // With the head and "hel" received together, "hel" stays behind for the raw
                // reading.
                mg_iobuf_del(&c->recv, 0, hm->head.len);
                mg_http_detach(c);
            }
            break;
        }
        case MG_EV_HTTP_MSG: {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            seen->body.assign(hm->body.buf, hm->body.len);
            break;
        }
        case MG_EV_READ:
            // The protocol handler is null only once the detach has happened, so bytes that arrive
            // before the head is complete are left to the HTTP parser.
            if (seen->detach && !c->pfn) {
                seen->body.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
                // Marks the bytes as consumed; otherwise the next READ would append them a second
                // time.
                c->recv.len = 0;
            }
            break;
        case MG_EV_WAKEUP: {
            auto* data = static_cast<struct mg_str*>(ev_data);
            // Copies by length, since the data is a counted string and belongs to the event.
            seen->wakeup.assign(data->buf, data->len);
            break;
        }
        case MG_EV_CLOSE: seen->closed = true; break;
        default: break;
    }
}

// Polls until every given connection's record saw its close (or the time is up).
void poll_until_closed(mg_mgr* mgr, const std::vector<Seen*>& seen, uint32_t limit_ms = 20000) {
    // The unsigned difference to this start stays right even if the tick counter wraps. Running
    // out of time is not reported here: the callers notice it from a missing CLOSE or missing
    // results.
    const uint32_t start = kelo_get_tick();
    auto all_closed = [&] {
        for (Seen* s : seen)
            if (!s->closed) return false;
        return true;
    };
    while (!all_closed() && kelo_get_tick() - start < limit_ms) mg_mgr_poll(mgr, 100);
}

using Events = std::vector<std::string>;

TEST(NetClient, HttpResponsesByLengthByCloseAndDetached) {
    net_fixture::run([](Storage*) {
        // The length 11 is exactly "hello world", so the "trailing junk" sent after it must not
        // show up in the body.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
        // The body comes in two pieces, so the message event has to wait for the second one.
        Peer by_length(8080, {{head + "hello", 30}, {" world", 30}, {"trailing junk"}});
        // The first body bytes share a segment with the head, and the rest follows later.
        Peer by_close(8081, {{"HTTP/1.0 404 Not Found\r\n\r\nnot", 20}, {" here"}});
        Peer detached(8082, {{head + "hel", 20}, {"lo world"}});
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Seen a, b, c;
        c.detach = true;
        ASSERT_NE(mg_http_connect(&mgr, "http://127.0.0.1:8080/", handler, &a), nullptr);
        ASSERT_NE(mg_http_connect(&mgr, "http://127.0.0.1:8081/", handler, &b), nullptr);
        ASSERT_NE(mg_http_connect(&mgr, "http://127.0.0.1:8082/", handler, &c), nullptr);
        poll_until_closed(&mgr, {&a, &b, &c});
        // The manager is released before the checks; they read only the copies held in the
        // records.
        mg_mgr_free(&mgr);

        EXPECT_EQ(a.events, (Events{"OPEN", "RESOLVE", "CONNECT", "HDRS", "MSG", "CLOSE"}));
        EXPECT_EQ(a.head, head);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "hello world");
        EXPECT_EQ(by_length.request(), "GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n");
        // Without a length the body ends with the connection.
        EXPECT_EQ(b.events, (Events{"OPEN", "RESOLVE", "CONNECT", "HDRS", "MSG", "CLOSE"}));
        EXPECT_EQ(b.status, 404);
        EXPECT_EQ(b.body, "not here");
        // Detached: no message event, every body byte raw.
        EXPECT_EQ(c.events, (Events{"OPEN", "RESOLVE", "CONNECT", "HDRS", "CLOSE"}));
        EXPECT_EQ(c.body, "hello world");
    });
}

TEST(NetClient, FailuresEndInOneErrorAndOneClose) {
    net_fixture::run([](Storage*) {
        Peer garbage(8083, {{"SSH-2.0-hello\r\n\r\n", 1000}});
        Peer chunked(8084, {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 1000}});
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        // The record is null here, so a refused URL must not cause a single event: the handler
        // would dereference it.
        EXPECT_EQ(mg_http_connect(&mgr, "bad url", handler, nullptr), nullptr);
        // An address with user information is refused in the same way, before any connection
        // exists.
        EXPECT_EQ(mg_http_connect(&mgr, "http://user@127.0.0.1/", handler, nullptr), nullptr);
        struct Case {
            const char* url;
            const char* error;
        };
        const Case cases[] = {
            {"http://127.0.0.1:9/", "Connect to 127.0.0.1:9 failed: Connection refused"},
            {"http://nowhere.test/", "Failed to resolve nowhere.test"},  // the stack has no DNS server
            {"http://127.0.0.1:8083/", "Invalid HTTP response"},
            {"http://127.0.0.1:8084/", "Chunked transfer coding is not supported"},
        };
        // Sized once up front, because the handlers and the list below keep pointers to the
        // elements; growing the vector later would move them.
        std::vector<Seen> seen(std::size(cases));
        std::vector<Seen*> all;
        for (size_t i = 0; i < std::size(cases); i++) {
            ASSERT_NE(mg_http_connect(&mgr, cases[i].url, handler, &seen[i]), nullptr);
            all.push_back(&seen[i]);
        }
        // All four connections are polled together, so a slow failure must not disturb the others.
        poll_until_closed(&mgr, all);
        mg_mgr_free(&mgr);
        for (size_t i = 0; i < std::size(cases); i++) {
            EXPECT_EQ(seen[i].error, cases[i].error) << cases[i].url;
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_FALSE(seen[i].events.empty());
            EXPECT_EQ(seen[i].events.back(), "CLOSE") << cases[i].url;
            // The position of CLOSE alone would not reveal a repeated report, so both events are
            // counted as well.
            EXPECT_EQ(std::count(seen[i].events.begin(), seen[i].events.end(), "ERROR"), 1) << cases[i].url;
            EXPECT_EQ(std::count(seen[i].events.begin(), seen[i].events.end(), "CLOSE"), 1) << cases[i].url;
        }
    });
}

// Names the connection by its id instead of a pointer, so the sending thread never touches an
// object that the polling thread may free.
struct WakeupArgs {
    mg_mgr* mgr;
    unsigned long id;
};

int32_t wakeup_sender(void* context) {
    auto* args = static_cast<WakeupArgs*>(context);
    // The wait gives the polling thread time to connect first; the expected list has CONNECT
    // before WAKEUP.
    kelo_delay_ms(300);
    // The length 9 covers "from afar" without its terminator.
    mg_wakeup(args->mgr, args->id, "from afar", 9);
    mg_wakeup(args->mgr, 999999, "nobody", 6);  // no such connection: dropped
    return 0;
}

TEST(NetClient, TimersWakeupsAndDrainingClose) {
    net_fixture::run([](Storage*) {
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        // The wake-up channel has to be set up before another thread calls mg_wakeup.
        mg_wakeup_init(&mgr);
        // A poll with nothing to do is a wait of its full time.
        const uint32_t before = kelo_get_tick();
        mg_mgr_poll(&mgr, 250);
        EXPECT_GE(kelo_get_tick() - before, 250u);

        // The timer functions are lambdas without captures, so they reach these counters through
        // their argument.
        int once = 0, repeat = 0;
        mg_timer_add(
            &mgr, 50, MG_TIMER_ONCE, [](void* n) { ++*static_cast<int*>(n); }, &once);
        mg_timer* timer = mg_timer_add(
            &mgr, 100, MG_TIMER_REPEAT, [](void* n) { ++*static_cast<int*>(n); }, &repeat);
        const uint32_t start = kelo_get_tick();
        // The timers shorten the waits: each poll ends at the next timer, never past 350 ms.
        for (uint32_t elapsed; (elapsed = kelo_get_tick() - start) < 350;) mg_mgr_poll(&mgr, 350 - elapsed);
        EXPECT_EQ(once, 1);
        // The repeating timer expires at about 100, 200 and 300 ms, and the loop ends at 350 ms,
        // before the fourth expiry.
        EXPECT_EQ(repeat, 3);
        // A restart puts the next expiry a whole period after now.
        kelo_delay_ms(60);
        // The 60 ms delay brings the time to at least 410 ms, past the expiry due at 400 ms.
        // Without the restart the next poll would fire at once and the check for 100 ms would
        // fail.
        mg_timer_restart(timer);
        const uint32_t restarted = kelo_get_tick();
        while (repeat == 3) mg_mgr_poll(&mgr, 1000);
        EXPECT_GE(kelo_get_tick() - restarted, 100u);
        // Removed so that it no longer cuts short the polls that follow.
        mg_timer_free(&mgr, timer);

        // A peer that reads everything: 100 KB go out before the draining close.
        struct Sink {
            size_t bytes = 0;
        } sink;
        netconn* listener = netconn_new(NETCONN_TCP);
        ASSERT_EQ(netconn_bind(listener, IP_ADDR_ANY, 8090), ERR_OK);
        ASSERT_EQ(netconn_listen(listener), ERR_OK);
        Seen seen;
        seen.send_get = false;
        mg_connection* c = mg_connect(&mgr, "tcp://127.0.0.1:8090", handler, &seen);
        ASSERT_NE(c, nullptr);
        const std::string block(100 * 1024, 'x');
        // Sent before the connection is up: the 102400 bytes have to be kept until CONNECT and
        // then go out in parts.
        mg_send(c, block.data(), block.size());
        // Draining is requested while everything is still unsent, so closing at once, or before
        // the last byte, would show in the byte count below.
        c->is_draining = true;
        netconn* accepted = nullptr;
        // Accepting comes before any poll, so it relies on mg_connect having already started the
        // TCP connection.
        ASSERT_EQ(netconn_accept(listener, &accepted), ERR_OK);
        // One thread plays both ends. A blocking receive would stop the polls that supply the
        // data, and both sides would wait forever.
        netconn_set_nonblocking(accepted, 1);
        bool peer_done = false;
        const uint32_t drain_start = kelo_get_tick();
        while (!peer_done && kelo_get_tick() - drain_start < 20000) {
            mg_mgr_poll(&mgr, 10);
            // Takes everything that is available before polling again, which opens the receive
            // window for more.
            for (;;) {
                pbuf* p = nullptr;
                err_t err = netconn_recv_tcp_pbuf(accepted, &p);
                if (err == ERR_OK) {
                    // A received buffer can be a chain, so the total length is counted, and the
                    // receiver has to free it.
                    sink.bytes += p->tot_len;
                    pbuf_free(p);
                } else {
                    // Would-block only means nothing has arrived yet; another error, such as the
                    // end of the connection, finishes the outer loop.
                    if (err != ERR_WOULDBLOCK) peer_done = true;
                    break;
                }
            }
        }
        EXPECT_EQ(sink.bytes, block.size());
        EXPECT_TRUE(seen.closed);
        // The absence of ERROR shows that the draining close counts as a normal end.
        EXPECT_EQ(seen.events, (Events{"OPEN", "RESOLVE", "CONNECT", "CLOSE"}));
        netconn_delete(accepted);
        netconn_delete(listener);

        // Another thread's wake-up reaches the connection it names, while the peer is silent.
        Peer silent(8091, {{"", 2000}});
        Seen woken;
        mg_connection* quiet = mg_http_connect(&mgr, "http://127.0.0.1:8091/", handler, &woken);
        ASSERT_NE(quiet, nullptr);
        // The id is read here, before the thread starts, while the connection certainly exists.
        WakeupArgs args = {&mgr, quiet->id};
        KeloThread* sender = kelo_thread_alloc_ex("Sender", 2048, wakeup_sender, &args);
        kelo_thread_start(sender);
        poll_until_closed(&mgr, {&woken});
        // The thread uses args and the manager, so it has to end before either goes away.
        kelo_thread_join(sender);
        kelo_thread_free(sender);
        // Also shows that the second wake-up, sent to an unknown id, did not land in this record.
        EXPECT_EQ(woken.wakeup, "from afar");
        EXPECT_EQ(woken.events, (Events{"OPEN", "RESOLVE", "CONNECT", "WAKEUP", "CLOSE"}));
        mg_mgr_free(&mgr);
    });
}

// --- TLS ------------------------------------------------------------------------------------------------

struct TlsCase {
    const char* cert;     // the server's certificate pair
    const char* version;  // s_server option
    const char* name;     // the name the client expects
    const char* ca;       // the authority the client trusts
    const char* error;    // "" when the download succeeds, else a part of the error
};

// Runs one download with its own server, relay and manager, so a failed handshake leaves nothing
// behind for the next case. The caller must have created hello.txt under www, because the handler
// asks for that path.
void run_tls_case(const TlsCase& t, const std::string& www, uint16_t port) {
    net_fixture::TlsServer server(www, t.cert, t.version);
    ASSERT_TRUE(server.ready());
    // The relay needs the port of a running server, hence the readiness check first. It gives the
    // client an address inside the stack for a server on the host.
    net_fixture::HostRelay relay(port, server.port());
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Seen seen;
    seen.tls_name = t.name;
    seen.ca = net_fixture::read_host_file(net_fixture::cert_dir() + "/" + t.ca);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_NE(mg_http_connect(&mgr, url.c_str(), handler, &seen), nullptr);
    poll_until_closed(&mgr, {&seen});
    mg_mgr_free(&mgr);
    if (std::string(t.error).empty()) {
        EXPECT_EQ(seen.error, "") << t.cert << " " << t.version << " " << t.name;
        EXPECT_EQ(seen.status, 200) << t.cert << " " << t.version;
        EXPECT_EQ(seen.body, "over tls\n");
        EXPECT_EQ(seen.events, (Events{"OPEN", "RESOLVE", "CONNECT", "TLS_HS", "HDRS", "MSG", "CLOSE"}));
    } else {
        // Only a part of the text is compared, and it has to come with no TLS_HS event: a refused
        // certificate must not count as a finished handshake.
        EXPECT_NE(seen.error.find(t.error), std::string::npos)
            << t.cert << " " << t.name << " " << t.ca << ": " << seen.error;
        EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "TLS_HS"), 0);
    }
}

TEST(NetClientTls, VersionsNamesAndAuthorities) {
    net_fixture::run([](Storage*) {
        const std::string www = net_fixture::cert_dir() + "/www";
        // The printf text is the body that successful cases compare, including its final newline.
        ASSERT_EQ(host_command("mkdir -p " + www + " && printf 'over tls\\n' > " + www + "/hello.txt").status, 0);
        const TlsCase cases[] = {
            {"localhost", "-tls1_3", "localhost", "ca.pem", ""},
            {"localhost", "-tls1_2", "localhost", "ca.pem", ""},
            {"localhost", "-tls1_3", "files.test", "ca.pem", ""},
            {"localhost", "-tls1_3", "127.0.0.1", "ca.pem", ""},  // an IP address entry
            {"other", "-tls1_3", "localhost", "ca.pem", "verification"},
            {"ip2", "-tls1_3", "127.0.0.1", "ca.pem", "verification"},
            {"localhost", "-tls1_3", "localhost", "other_ca.pem", "verification"},
            {"localhost", "-tls1_2", "", "ca.pem", "TLS needs the server's name"},
            // RSA-2048 under an RSA authority, in both versions, and refused under another one.
            {"rsa_localhost", "-tls1_3", "localhost", "rsa_ca.pem", ""},
            {"rsa_localhost", "-tls1_2", "localhost", "rsa_ca.pem", ""},
            {"rsa_localhost", "-tls1_3", "localhost", "ca.pem", "verification"},
            {"rsa_localhost", "-tls1_2", "localhost", "ca.pem", "verification"},
            {"localhost", "-tls1_2", "localhost", "other_ca.pem", "verification"},
        };
        // Each case gets the next port, 8443 to 8455 for the thirteen rows, so none depends on the
        // previous relay having released its port.
        uint16_t port = 8443;
        for (const TlsCase& t : cases) run_tls_case(t, www, port++);
    });
}

TEST(NetClientTls, FailingGeneratorFailsTheHandshake) {
    net_fixture::run([](Storage*) {
        const std::string www = net_fixture::cert_dir() + "/www";
        ASSERT_EQ(host_command("mkdir -p " + www + " && printf 'over tls\\n' > " + www + "/hello.txt").status, 0);
        // The switch applies to the whole simulated chip, not to one connection, so it has to be
        // turned back before anything else needs random numbers.
        chip_rng_host_set_failed(true);
        run_tls_case({"localhost", "-tls1_3", "localhost", "ca.pem", "TLS handshake failed"}, www, 8443);
        // Reached even if the case above fails fatally, since an ASSERT returns only from
        // run_tls_case.
        chip_rng_host_set_failed(false);
        // The same case then succeeds, which shows that the generator alone caused the failure and
        // that it leaves no lasting state.
        run_tls_case({"localhost", "-tls1_3", "localhost", "ca.pem", ""}, www, 8444);
    });
}

}  // namespace
