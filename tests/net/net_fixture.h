// The IP stack with the storage service on a card image, in virtual time, and scripted HTTP peers on
// the stack's loop interface (127.0.0.1 inside the device).
//
//   if (!net_fixture::run([](Storage* storage) { ... })) return;  // false: ran in a child process
#pragma once

#include <storage.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage_fixture.h"

struct KeloThread;
struct netconn;

namespace net_fixture {

// Boots storage, the random generator and the stack; body runs in a thread that may use netconns.
bool run(const std::function<void(Storage*)>& body, storage_fixture::Card* card_out = nullptr);

struct Step {
    std::string bytes;      // sent first
    uint32_t delay_ms = 0;  // then waited
    bool close = false;     // then the connection is closed (the script's end closes it too)
};

// A peer listening on 127.0.0.1:port of the stack: for each of `connections` it reads the request
// head, then plays the steps.
class Peer {
public:
    Peer(uint16_t port, std::vector<Step> steps, int connections = 1);
    ~Peer();  // waits for the script's end
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void join();
    const std::string& request() const { return request_; }

private:
    static int32_t main(void* context);
    std::vector<Step> steps_;
    int connections_;
    std::string request_;
    netconn* listener_ = nullptr;
    KeloThread* thread_ = nullptr;
};

// A relay from 127.0.0.1:port of the stack to a host TCP port on the host's loopback (for host
// programs such as openssl s_server), one connection.
class HostRelay {
public:
    HostRelay(uint16_t port, uint16_t host_port);
    ~HostRelay();
    HostRelay(const HostRelay&) = delete;
    HostRelay& operator=(const HostRelay&) = delete;

private:
    static int32_t main(void* context);
    uint16_t host_port_;
    netconn* listener_ = nullptr;
    KeloThread* thread_ = nullptr;
};

// A free TCP port of the host's loopback.
uint16_t free_host_port();

// Test certificates made by make_test_certs.sh into a folder of this process (made once).
std::string cert_dir();
std::string read_host_file(const std::string& path);

// openssl s_server -WWW on the host's loopback, serving files from dir, with a certificate pair of
// cert_dir() ("localhost", "other", "ip2", "rsa_localhost"); stops when destroyed.
class TlsServer {
public:
    TlsServer(const std::string& dir, const std::string& cert, const std::string& version_option);
    ~TlsServer();
    uint16_t port() const { return port_; }
    bool ready() const { return pid_ > 0; }

private:
    int pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace net_fixture
