// A client of the real root route tables, on connections without a socket (from 127.0.0.1 unless a
// peer is given: it passes in every access mode); each step runs in a web server thread, as on the
// device. For tests inside `storage_fixture::run`.
#pragma once

#include <mg_net_i.h>
#include <storage.h>
#include <web_server.h>

#include <gtest/gtest.h>

#include <string>

#include "memory_connection.h"
#include "storage_fixture.h"

class RootConn {
public:
    explicit RootConn(HttpHandlersList* root, mg_mgr* mgr = nullptr) : conn_(0x0100007fu) {
        conn_.c.fn_data = root;
        conn_.c.mgr = mgr;
    }
    ~RootConn() { close(); }
    // A request's head and whatever of its body comes with it; a file it serves goes out as the
    // connection drains.
    std::string request(const std::string& text) {
        storage_fixture::run_as("web_server",
                                [&] { memory_request(static_cast<HttpHandlersList*>(conn_.c.fn_data), text, conn_); });
        storage_fixture::run_as("web_server", [&] {
            while (conn_.p.file_fd) mg_http_file_fill(&conn_.c);
        });
        return conn_.sent();
    }
    // More bytes of a taken-over connection.
    std::string feed(const std::string& bytes) {
        storage_fixture::run_as("web_server", [&] {
            mg_iobuf_add(&conn_.c.recv, conn_.c.recv.len, bytes.data(), bytes.size());
            http_event_handler(&conn_.c, MG_EV_READ, nullptr);
        });
        return conn_.sent();
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        storage_fixture::run_as("web_server", [&] { http_event_handler(&conn_.c, MG_EV_CLOSE, nullptr); });
    }
    bool draining() const { return conn_.c.is_draining; }
    bool taken_over() const { return conn_.c.pfn == nullptr; }

private:
    MemoryConnection conn_;
    bool closed_ = false;
};

// A reply's status, Allow header and body.
struct RootReply {
    int status = 0;
    std::string allow;
    std::string body;
};

// The root routes with their contexts, made (and freed) in a thread of the web server.
struct RootRoutes {
    HttpHandlersList root{};
    RootRoutes() {
        storage_fixture::run_as("web_server", [this] {
            for (size_t i = 0; i < handlers_root_count; i++) http_handler_add(&root, &handlers_root[i]);
        });
    }
    ~RootRoutes() { http_handlers_free(&root); }
    RootRoutes(const RootRoutes&) = delete;
    RootRoutes& operator=(const RootRoutes&) = delete;
    // The whole reply to one request from peer (an IPv4 address in network order), arrived on netif
    // (MemoryConnection's default when nullptr).
    std::string raw(uint32_t peer, const std::string& text, const char* netif = nullptr) {
        std::string reply;
        storage_fixture::run_as("web_server", [&] {
            MemoryConnection conn(peer, netif);
            reply = memory_request(&root, text, conn);
        });
        return reply;
    }
    // One request from 127.0.0.1 with the body (its Content-Length always given).
    RootReply reply(const std::string& method, const std::string& target, const std::string& body = "") {
        const std::string raw_reply =
            raw(0x0100007fu, method + " " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
        RootReply out;
        const std::string line = reply_status_line(raw_reply);
        out.status = line.size() > 12 ? std::stoi(line.substr(9, 3)) : 0;
        out.allow = reply_header(raw_reply, "Allow");
        out.body = reply_body(raw_reply);
        return out;
    }
};

// The routes over the storage service, with connections that stream and serve files.
struct RootApi : RootRoutes {
    Storage* storage;
    explicit RootApi(Storage* s) : storage(s) {}
    std::string send(const std::string& text) {
        RootConn conn(&root);
        return conn.request(text);
    }
    // A bodyless request line.
    std::string call(const std::string& method, const std::string& target) {
        return send(method + " " + target + " HTTP/1.1\r\n\r\n");
    }
    std::string post_body(const std::string& target, const std::string& body) {
        return send("POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
    }
    bool exists(const std::string& path) { return storage_common_exists(storage, path.c_str()); }
    std::string read(const std::string& path) {
        std::string out;
        File* file = storage_file_alloc(storage);
        if (storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
            char buf[4096];
            size_t n;
            while ((n = storage_file_read(file, buf, sizeof(buf))) > 0) out.append(buf, n);
        }
        storage_file_close(file);
        storage_file_free(file);
        return out;
    }
    void write(const std::string& path, const std::string& content) {
        ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), content.data(), content.size())) << path;
    }
};
