// WebSocket on the library's HTTP server, on the stack's loop interface in virtual time: the upgrade and
// its refusals, messages and control frames with their exact opcodes, the layer's own PONG and CLOSE
// answers, a protocol error, and no idle timeout. The client is a netconn of the test's own thread,
// served between polls of the manager.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <mg_net.h>

#include <string>
#include <vector>

#include "net_fixture.h"
#include "ws_frames.h"
#include "ws_peer.h"

namespace {

using ws_frames::client_frame;
using ws_frames::ServerFrame;
using ws_frames::take_server_frame;
using ws_peer::WsPeer;

struct Seen {
    std::vector<std::string> events;  // "OPEN", "MSG 1 text", "CTL 9 data", "CLOSE"
    bool upgraded = false;
};

// Upgrades every request and echoes each data message with its opcode.
void handler(mg_connection* c, int ev, void* ev_data) {
    if (c->is_listening) return;
    Seen* seen = static_cast<Seen*>(c->fn_data);
    switch (ev) {
        case MG_EV_HTTP_MSG: seen->upgraded = mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), nullptr); break;
        case MG_EV_WS_OPEN: seen->events.push_back("OPEN"); break;
        case MG_EV_WS_MSG:
        case MG_EV_WS_CTL: {
            auto* m = static_cast<mg_ws_message*>(ev_data);
            unsigned op = MG_WS_OPCODE(m->flags);
            seen->events.push_back(std::string(ev == MG_EV_WS_MSG ? "MSG " : "CTL ") + std::to_string(op) + " " +
                                   std::string(m->data.buf, m->data.len).substr(0, 16));
            if (ev == MG_EV_WS_MSG) mg_ws_send(c, m->data.buf, m->data.len, static_cast<int>(op));
            break;
        }
        case MG_EV_CLOSE: seen->events.push_back("CLOSE"); break;
        default: break;
    }
}

const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

using Events = std::vector<std::string>;

TEST(NetWs, UpgradeMessagesControlFramesAndClose) {
    net_fixture::run([](Storage*) {
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Seen seen;
        ASSERT_NE(mg_http_listen(&mgr, "http://0.0.0.0:8090", handler, &seen), nullptr);
        WsPeer peer(8090);
        // A frame right behind the request, in the same segment.
        peer.send(&mgr, std::string(kUpgrade) + "Sec-WebSocket-Version: 13\r\n\r\n" + client_frame(0x81, "hi"));
        peer.serve(&mgr, 200);
        std::string head = peer.take_head();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
        EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
        EXPECT_TRUE(seen.upgraded);

        // A fragmented binary message around a PING, then a 64-bit length; no idle timeout meanwhile.
        std::string big(70000, 'z');
        peer.send(&mgr, client_frame(0x02, std::string(200, 'a')) + client_frame(0x89, "are you there") +
                  client_frame(0x80, std::string(100, 'b')));
        peer.serve(&mgr, 40000);
        peer.send(&mgr, client_frame(0x82, big) + client_frame(0x8A, "late pong"));
        peer.serve(&mgr, 500);
        std::vector<ServerFrame> frames = peer.take_frames();
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].b0, 0x81);
        EXPECT_EQ(frames[0].payload, "hi");
        EXPECT_EQ(frames[1].b0, 0x8A);  // the layer's PONG, same payload
        EXPECT_EQ(frames[1].payload, "are you there");
        EXPECT_EQ(frames[2].b0, 0x82);
        EXPECT_EQ(frames[2].head_len, 4u);
        EXPECT_EQ(frames[2].payload, std::string(200, 'a') + std::string(100, 'b'));
        EXPECT_EQ(frames[3].head_len, 10u);
        EXPECT_EQ(frames[3].payload, big);
        EXPECT_FALSE(peer.closed);

        // CLOSE is answered with the same code and the server closes.
        peer.send(&mgr, client_frame(0x88, std::string("\x03\xE8", 2) + "bye"));
        peer.serve(&mgr, 200);
        frames = peer.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].b0, 0x88);
        EXPECT_EQ(frames[0].payload, std::string("\x03\xE8", 2));
        EXPECT_TRUE(peer.closed);
        EXPECT_EQ(seen.events, (Events{"OPEN", "MSG 1 hi", "CTL 9 are you there", "MSG 2 aaaaaaaaaaaaaaaa",
                                       "MSG 2 zzzzzzzzzzzzzzzz", "CTL 10 late pong", "CTL 8 \x03\xE8" "bye", "CLOSE"}));
        mg_mgr_free(&mgr);
    });
}

TEST(NetWs, RefusedUpgradesAndProtocolError) {
    net_fixture::run([](Storage*) {
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Seen seen;
        ASSERT_NE(mg_http_listen(&mgr, "http://0.0.0.0:8090", handler, &seen), nullptr);
        const std::string refused[] = {
            "GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Version: 13\r\n\r\n",
            std::string(kUpgrade) + "Sec-WebSocket-Version: 8\r\n\r\n",
            std::string(kUpgrade) + "\r\n",
        };
        for (const std::string& request : refused) {
            WsPeer peer(8090);
            peer.send(&mgr, request + client_frame(0x81, "ignored"));
            peer.serve(&mgr, 200);
            std::string head = peer.take_head();
            EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request") << request;
            EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
            EXPECT_TRUE(peer.closed) << request;
        }
        EXPECT_EQ(seen.events, (Events{"CLOSE", "CLOSE", "CLOSE"}));
        seen.events.clear();

        // A reserved opcode closes with 1002 and nothing after it is read.
        WsPeer peer(8090);
        peer.send(&mgr, std::string(kUpgrade) + "Sec-WebSocket-Version: 13\r\n\r\n");
        peer.serve(&mgr, 100);
        peer.take_head();
        peer.send(&mgr, client_frame(0x8B, "") + client_frame(0x81, "after"));
        peer.serve(&mgr, 200);
        std::vector<ServerFrame> frames = peer.take_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].b0, 0x88);
        EXPECT_EQ(frames[0].payload, std::string("\x03\xEA", 2));
        EXPECT_TRUE(peer.closed);
        EXPECT_EQ(seen.events, (Events{"OPEN", "CLOSE"}));
        mg_mgr_free(&mgr);
    });
}

}  // namespace
