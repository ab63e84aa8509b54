// The WebSocket state stream on the real route tables and the library's server, on the stack's loop
// interface in virtual time. The clients are netconns of the test's own thread; the state publisher is
// the fake of api_fakes.cpp, whose callbacks the test runs in the publisher's place between polls.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <mg_net.h>
#include <state_publisher.h>
#include <storage.h>
#include <usb_network.h>
#include <web_server.h>

#include <string>
#include <vector>

#include "api_fakes.h"
#include "net_fixture.h"
#include "storage_fixture.h"
#include "ws_frames.h"
#include "ws_peer.h"

extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

using ws_frames::client_frame;
using ws_frames::ServerFrame;
using ws_peer::WsPeer;

int g_usb_network_record;

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgrade(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The web server's routes and manager in the test's thread.
struct Server {
    WebServer record{};
    Server() {
        mg_mgr_init(&record.mgr);
        mg_wakeup_init(&record.mgr);
        storage_fixture::run_as("web_server", [this] {
            for (size_t i = 0; i < handlers_root_count; i++) http_handler_add(&record.handlers, &handlers_root[i]);
        });
        EXPECT_NE(mg_http_listen(&record.mgr, WEB_SERVER_LISTEN_URL, http_event_handler, &record), nullptr);
    }
    ~Server() {
        mg_mgr_free(&record.mgr);  // the connections close before their route's context goes
        http_handlers_free(&record.handlers);
    }
    mg_mgr* mgr() { return &record.mgr; }
    // Serves for ms, reading every peer.
    void serve(const std::vector<WsPeer*>& peers, uint32_t ms) {
        const uint32_t until = kelo_get_tick() + ms;
        while (kelo_get_tick() < until) {
            mg_mgr_poll(mgr(), 10);
            for (WsPeer* peer : peers) peer->read();
        }
    }
    // A client whose upgrade got 101.
    void open(WsPeer& peer, const std::string& path = "/api/status/ws") {
        peer.send(mgr(), upgrade(path));
        serve({&peer}, 50);
        std::string head = peer.take_head();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols") << head;
    }
};

bool run(const std::function<void(Server&)>& body) {
    return net_fixture::run([&](Storage*) {
        kelo_record_create(RECORD_USB_NETWORK, &g_usb_network_record);
        api_fakes_create_records();
        api_fakes = ApiFakes{};
        Server server;
        storage_fixture::log_take();
        body(server);
    });
}

std::vector<unsigned> opcodes(const std::vector<ServerFrame>& frames) {
    std::vector<unsigned> out;
    for (const ServerFrame& f : frames) out.push_back(f.b0);
    return out;
}

size_t count(const std::vector<std::string>& calls, const std::string& call) {
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
}

using Opcodes = std::vector<unsigned>;

TEST(StatusStream, HeartbeatPingsAndAMissingPongCloses) {
    run([](Server& server) {
        WsPeer answers(80), silent(80);
        server.open(answers);
        server.open(silent);
        const uint32_t start = kelo_get_tick();
        auto at = [&](uint32_t ms) { server.serve({&answers, &silent}, start + ms - kelo_get_tick()); };
        at(9900);
        EXPECT_TRUE(answers.take_frames().empty());
        EXPECT_TRUE(silent.take_frames().empty());
        at(10200);
        EXPECT_EQ(opcodes(answers.take_frames()), (Opcodes{0x89}));
        std::vector<ServerFrame> ping = silent.take_frames();
        ASSERT_EQ(opcodes(ping), (Opcodes{0x89}));
        EXPECT_EQ(ping[0].payload, "");
        // The PONG comes late: the next heartbeat is a whole period after it.
        at(12000);
        answers.send(server.mgr(), client_frame(0x8A, ""));
        at(19900);
        EXPECT_FALSE(silent.closed);
        at(20300);
        EXPECT_TRUE(silent.closed);
        EXPECT_TRUE(silent.take_frames().empty());
        EXPECT_TRUE(answers.take_frames().empty());
        at(22200);
        EXPECT_EQ(opcodes(answers.take_frames()), (Opcodes{0x89}));
        EXPECT_FALSE(answers.closed);
        // A client's PING is the layer's: a PONG, and nothing in the log.
        answers.send(server.mgr(), client_frame(0x8A, "") + client_frame(0x89, "are you there"));
        at(22400);
        std::vector<ServerFrame> pong = answers.take_frames();
        ASSERT_EQ(opcodes(pong), (Opcodes{0x8A}));
        EXPECT_EQ(pong[0].payload, "are you there");
        EXPECT_EQ(storage_fixture::log_take(), "");
        EXPECT_TRUE(api_fakes.transports.empty());
    });
}

TEST(StatusStream, EnableRequestsAndTheirErrors) {
    run([](Server& server) {
        WsPeer peer(80);
        server.open(peer);
        // Disabling without a transport does nothing; two enables make one transport.
        peer.send(server.mgr(), client_frame(0x81, R"({"enable":false})"));
        server.serve({&peer}, 50);
        EXPECT_TRUE(api_fakes.calls.empty());
        peer.send(server.mgr(), client_frame(0x81, R"({"enable":true})") + client_frame(0x81, R"({"enable": true})"));
        server.serve({&peer}, 50);
        EXPECT_EQ(api_fakes.calls, (std::vector<std::string>{"add_transport"}));
        ASSERT_EQ(api_fakes.transports.size(), 1u);
        const ApiFakes::Transport& t = api_fakes.transports[0];
        EXPECT_EQ(t.transport_class, StatePublisherTransportClassWebSocket);
        EXPECT_EQ(t.frame_interval_ms, 100u);
        EXPECT_EQ(t.limit.period_ms, 1000u);
        EXPECT_EQ(t.limit.max_packet_count, 11u);
        // Published messages go out as binary frames, in order.
        api_fakes_publish(0, "first");
        api_fakes_publish(0, std::string(300, 's'));
        server.serve({&peer}, 50);
        std::vector<ServerFrame> frames = peer.take_frames();
        ASSERT_EQ(opcodes(frames), (Opcodes{0x82, 0x82}));
        EXPECT_EQ(frames[0].payload, "first");
        EXPECT_EQ(frames[1].payload, std::string(300, 's'));
        EXPECT_EQ(api_fakes.messages_alive, 0);

        // Not a boolean, not JSON, not an object: "bad request", and the stream stays.
        storage_fixture::log_take();
        for (const char* text : {R"({"enable":1})", "enable please", R"({"enabled":true})"}) {
            peer.send(server.mgr(), client_frame(0x81, text));
        }
        peer.send(server.mgr(), client_frame(0x82, R"({"enable":false})"));  // binary frames are no requests
        server.serve({&peer}, 50);
        std::string log = storage_fixture::log_take();
        size_t bad = 0;
        for (size_t at = log.find("bad request"); at != std::string::npos; at = log.find("bad request", at + 1)) bad++;
        EXPECT_EQ(bad, 3u) << log;
        EXPECT_NE(log.find("StatusStream"), std::string::npos) << log;
        EXPECT_TRUE(api_fakes.transports[0].live);
        EXPECT_FALSE(peer.closed);

        peer.send(server.mgr(), client_frame(0x81, R"({"enable":false})") + client_frame(0x81, R"({"enable":false})"));
        server.serve({&peer}, 50);
        EXPECT_EQ(api_fakes.calls, (std::vector<std::string>{"add_transport", "del_transport"}));
        // Enabled again, then the client goes: its transport goes with it.
        peer.send(server.mgr(), client_frame(0x81, R"({"enable":true})"));
        server.serve({&peer}, 50);
        ASSERT_EQ(api_fakes.transports.size(), 2u);
        peer.send(server.mgr(), client_frame(0x88, std::string("\x03\xE8", 2)));
        server.serve({&peer}, 50);
        EXPECT_TRUE(peer.closed);
        EXPECT_FALSE(api_fakes.transports[1].live);
        EXPECT_EQ(count(api_fakes.calls, "del_transport"), 2u);
    });
}

TEST(StatusStream, AClientThatStopsReadingPausesItsTransportThenLosesUpdates) {
    run([](Server& server) {
        WsPeer peer(80);
        server.open(peer);
        peer.send(server.mgr(), client_frame(0x81, R"({"enable":true})"));
        server.serve({&peer}, 10200);
        EXPECT_EQ(opcodes(peer.take_frames()), (Opcodes{0x89}));
        // The ping is not answered: messages wait in the queue.
        storage_fixture::log_take();
        for (int i = 0; i < 9; i++) {
            api_fakes_publish(0, "m" + std::to_string(i));
            server.serve({&peer}, 20);
            EXPECT_EQ(api_fakes.transports[0].paused, i >= 5) << i;  // paused at the sixth
        }
        EXPECT_EQ(count(api_fakes.calls, "pause"), 1u);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Queue overflow, update skipped ("), std::string::npos) << log;
        EXPECT_TRUE(peer.take_frames().empty());
        EXPECT_EQ(api_fakes.messages_alive, 8);
        // The PONG: the eight queued go out in order and the transport resumes.
        peer.send(server.mgr(), client_frame(0x8A, ""));
        server.serve({&peer}, 50);
        std::vector<ServerFrame> frames = peer.take_frames();
        ASSERT_EQ(frames.size(), 8u);
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].payload, "m" + std::to_string(i));
        EXPECT_FALSE(api_fakes.transports[0].paused);
        EXPECT_EQ(count(api_fakes.calls, "resume"), 1u);
        EXPECT_EQ(api_fakes.messages_alive, 0);

        // Queued references are dropped at the close as well: two wait behind the next ping.
        server.serve({&peer}, 10200);
        EXPECT_EQ(opcodes(peer.take_frames()), (Opcodes{0x89}));
        api_fakes_publish(0, "left");
        api_fakes_publish(0, "behind");
        server.serve({&peer}, 20);
        EXPECT_EQ(api_fakes.messages_alive, 2);
        peer.send(server.mgr(), client_frame(0x88, ""));
        server.serve({&peer}, 20);
        EXPECT_TRUE(peer.closed);
        EXPECT_EQ(api_fakes.messages_alive, 0);
    });
}

TEST(StatusStream, AFifthClientGetsTheErrorAndOtherPathsAreNotTheRoute) {
    run([](Server& server) {
        std::vector<std::unique_ptr<WsPeer>> peers;
        for (int i = 0; i < 4; i++) {
            peers.push_back(std::make_unique<WsPeer>(80));
            server.open(*peers.back());
        }
        storage_fixture::log_take();
        WsPeer fifth(80);
        server.open(fifth);
        server.serve({&fifth}, 50);
        std::vector<ServerFrame> frames = fifth.take_frames();
        ASSERT_EQ(opcodes(frames), (Opcodes{0x82}));
        // A State of a time stamp and an empty error: FATAL and RESOURCE_LIMIT are both 0.
        ASSERT_EQ(frames[0].payload.size(), 11u);
        EXPECT_EQ(frames[0].payload.substr(9), std::string("\x1A\x00", 2));
        EXPECT_TRUE(fifth.closed);
        EXPECT_NE(storage_fixture::log_take().find("No available websockets"), std::string::npos);

        // A slot freed by a close is taken again.
        peers[2]->send(server.mgr(), client_frame(0x88, ""));
        server.serve({peers[2].get()}, 50);
        EXPECT_TRUE(peers[2]->closed);
        WsPeer again(80);
        server.open(again);
        server.serve({&again}, 50);
        EXPECT_TRUE(again.take_frames().empty());
        EXPECT_FALSE(again.closed);

        // A longer path is not this route, and a plain GET is not its method.
        WsPeer longer(80);
        longer.send(server.mgr(), upgrade("/api/status/ws/x"));
        server.serve({&longer}, 50);
        std::string head = longer.take_head();
        EXPECT_EQ(head.find("HTTP/1.1 101"), std::string::npos) << head;
        WsPeer plain(80);
        plain.send(server.mgr(), "GET /api/status/ws HTTP/1.1\r\nHost: x\r\n\r\n");
        server.serve({&plain}, 50);
        head = plain.take_head();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 405 Method Not Allowed") << head;
    });
}

}  // namespace
