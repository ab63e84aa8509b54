// Connections without a socket for the web server's tests: a request's head and message events go
// through the event handler, and what the routes answer is read from the connection's send buffer.
#pragma once

#include <http_handler.h>
#include <mg_net.h>
#include <mg_net_i.h>
#include <web_server.h>

#include <cstdint>
#include <string>

struct MemoryConnection {
    mg_connection c{};
    mg_conn_private p{};
    // netif: the interface it arrived on; by default the loop interface for 127.0.0.1, else a
    // stand-in for the Wi-Fi's.
    explicit MemoryConnection(uint32_t peer = 0, const char* netif = nullptr) {
        c.priv = &p;
        c.pfn = reinterpret_cast<mg_event_handler_t>(1);  // attached to the HTTP parser
        c.rem_ip = peer;
        if (!netif) netif = peer == 0x0100007fu ? "lo" : "WL";
        c.rem_netif[0] = netif[0];
        c.rem_netif[1] = netif[1];
    }
    ~MemoryConnection() {
        mg_iobuf_free(&c.recv);
        mg_iobuf_free(&c.send);
    }
    MemoryConnection(const MemoryConnection&) = delete;
    MemoryConnection& operator=(const MemoryConnection&) = delete;
    std::string sent() const { return std::string(reinterpret_cast<const char*>(c.send.buf), c.send.len); }
};

// Runs the head and message events of one request through the event handler, the text after the head
// as its body; "" when the text is no complete request head.
inline std::string memory_request(HttpHandlersList* list, const std::string& text, MemoryConnection& conn) {
    conn.c.fn_data = list;
    mg_iobuf_add(&conn.c.recv, 0, text.data(), text.size());
    mg_http_message hm;
    int head = mg_http_parse_request(text.data(), text.size(), &hm);
    if (head <= 0) return "";
    hm.body = mg_str_n(text.data() + head, text.size() - static_cast<size_t>(head));  // what follows the head
    http_event_handler(&conn.c, MG_EV_HTTP_HDRS, &hm);
    if (conn.c.pfn) http_event_handler(&conn.c, MG_EV_HTTP_MSG, &hm);  // the library's own rule
    return conn.sent();
}

inline std::string reply_status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline std::string reply_header(const std::string& reply, const std::string& name) {
    size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

inline std::string reply_body(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}
