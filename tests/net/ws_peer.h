// A WebSocket client for the tests of the server side (see WsPeer).
#pragma once

#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <mg_net.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lwip/api.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "ws_frames.h"

namespace ws_peer {

using ws_frames::ServerFrame;
using ws_frames::take_server_frame;

// A WebSocket client: a netconn of the test's own thread to 127.0.0.1:port, served between polls of
// the server's manager, so the whole exchange runs in one thread in virtual time.
struct WsPeer {
    netconn* conn = netconn_new(NETCONN_TCP);
    std::string in;
    bool closed = false;
    explicit WsPeer(uint16_t port) {
        ip_addr_t server;
        IP4_ADDR(ip_2_ip4(&server), 127, 0, 0, 1);
        EXPECT_EQ(netconn_connect(conn, &server, port), ERR_OK);
        LOCK_TCPIP_CORE();
        tcp_nagle_disable(conn->pcb.tcp);  // a frame goes out at once, not behind the last one's ACK
        UNLOCK_TCPIP_CORE();
        netconn_set_nonblocking(conn, 1);
    }
    ~WsPeer() {
        netconn_close(conn);
        netconn_delete(conn);
    }
    // Writes all of bytes, serving the manager while the stack has no room.
    void send(mg_mgr* mgr, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t written = 0;
            err_t err = netconn_write_partly(conn, bytes.data() + at, bytes.size() - at, NETCONN_COPY, &written);
            at += written;
            if (err != ERR_OK && err != ERR_WOULDBLOCK) return;
            if (at < bytes.size()) serve(mgr, 10);
        }
    }
    // Takes what the stack holds for this peer, without waiting.
    void read() {
        for (;;) {
            netbuf* buf = nullptr;
            err_t err = netconn_recv(conn, &buf);
            if (err == ERR_WOULDBLOCK) return;
            if (err != ERR_OK) {
                closed = true;
                return;
            }
            void* data;
            u16_t length;
            netbuf_data(buf, &data, &length);
            in.append(static_cast<char*>(data), length);
            netbuf_delete(buf);
        }
    }
    // Polls the manager and reads for ms of virtual time.
    void serve(mg_mgr* mgr, uint32_t ms) {
        const uint32_t until = kelo_get_tick() + ms;
        while (kelo_get_tick() < until) {
            mg_mgr_poll(mgr, 10);
            read();
        }
    }
    // Removes the reply head from in.
    std::string take_head() {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        return head;
    }
    std::vector<ServerFrame> take_frames() {
        std::vector<ServerFrame> frames;
        ServerFrame f;
        while (size_t n = take_server_frame(in, &f)) {
            frames.push_back(f);
            in.erase(0, n);
        }
        return frames;
    }
};

}  // namespace ws_peer
