/*
 * Boots the storage service and the IP stack around a test body and supplies the other ends of its
 * connections. Peer plays a script on the stack's loop interface, while HostRelay carries one
 * connection from there to a host socket, such as the port of a TlsServer. Both open their
 * listener in the constructor and serve it from their own thread, which has to be joined before
 * the listener is deleted. Device threads wait in simulated time, whereas TlsServer is a host
 * process and is awaited in real time.
 */
#include "net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kelo_hal_random.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <netinet/in.h>
#include <network.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "board_fixture.h"
#include "host_command.h"
#include "lwip/api.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

namespace net_fixture {
namespace {

// Only the address matters: it is the data behind the "loader" record, and the value is not read
// here.
int g_loader = 0;

int32_t hook_main(void*) {
    network_on_system_start();
    return 0;
}

// The caller owns the returned netconn and deletes it. The checks are EXPECT because an ASSERT
// cannot be used in a function that returns a value, so a failed bind is reported but the listener
// is still handed back.
netconn* listen_on(uint16_t port) {
    netconn* listener = netconn_new(NETCONN_TCP);
    EXPECT_EQ(netconn_bind(listener, IP_ADDR_ANY, port), ERR_OK);
    EXPECT_EQ(netconn_listen(listener), ERR_OK);
    return listener;
}

// An empty step sends nothing, which lets a script hold pure waits or a bare close. NETCONN_COPY
// makes the stack keep its own copy, so the string may go away after the call.
void write_all(netconn* conn, const std::string& bytes) {
    if (!bytes.empty()) netconn_write(conn, bytes.data(), bytes.size(), NETCONN_COPY);
}

}  // namespace

// Start-up runs in the hook thread while this one opens the network record. After the body the
// steps are undone: the thread's network state, the record, then the hook thread. card_out is
// filled before the run starts.
bool run(const std::function<void(Storage*)>& body, storage_fixture::Card* card_out) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    if (card_out) *card_out = card;
    return storage_fixture::run(card, [&](Storage* storage) {
        kelo_hal_random_init();
        kelo_record_create("loader", &g_loader);
        KeloThread* hook = kelo_thread_alloc_ex("Hook thread", 512, hook_main, nullptr);
        kelo_thread_start(hook);
        kelo_record_open(RECORD_NETWORK);
        network_init_current_thread(nullptr);
        body(storage);
        network_deinit_current_thread(nullptr);
        kelo_record_close(RECORD_NETWORK);
        kelo_thread_join(hook);
        kelo_thread_free(hook);
    });
}

// Listening starts before the thread does, so a client may connect as soon as the constructor
// returns. The thread keeps a pointer to this object, which therefore must stay in place until
// join.
Peer::Peer(uint16_t port, std::vector<Step> steps, int connections)
    : steps_(std::move(steps)), connections_(connections) {
    listener_ = listen_on(port);
    thread_ = kelo_thread_alloc_ex("Peer", 4096, main, this);
    kelo_thread_start(thread_);
}

Peer::~Peer() { join(); }

// May be called early and again by the destructor; the null thread pointer makes the second call
// do nothing. It waits until the script has served its connections, so request() is best read
// after it.
void Peer::join() {
    if (!thread_) return;
    kelo_thread_join(thread_);
    kelo_thread_free(thread_);
    thread_ = nullptr;
    netconn_delete(listener_);
}

int32_t Peer::main(void* context) {
    Peer* peer = static_cast<Peer*>(context);
    network_init_current_thread(nullptr);
    for (int i = 0; i < peer->connections_; i++) {
        netconn* conn = nullptr;
        if (netconn_accept(peer->listener_, &conn) != ERR_OK) break;
        // Each step's bytes leave at once, as their own segment.
        LOCK_TCPIP_CORE();
        // The control block belongs to the stack's own thread, so changing it directly from here
        // needs the core lock.
        tcp_nagle_disable(conn->pcb.tcp);
        UNLOCK_TCPIP_CORE();
        std::string request;
        // The search covers everything gathered so far, so an end marker split over two segments
        // is still found. If the client closes early the loop ends and the steps are played all
        // the same.
        while (request.find("\r\n\r\n") == std::string::npos) {
            netbuf* buf = nullptr;
            if (netconn_recv(conn, &buf) != ERR_OK) break;
            void* data;
            u16_t length;
            netbuf_data(buf, &data, &length);
            request.append(static_cast<char*>(data), length);
            netbuf_delete(buf);
        }
        // Later connections replay the same steps, but only the first request is kept for the test
        // to inspect.
        if (i == 0) peer->request_ = request;
        for (const Step& step : peer->steps_) {
            write_all(conn, step.bytes);
            if (step.delay_ms) kelo_delay_ms(step.delay_ms);
            // Leaves the rest of the script unplayed; the close itself is the common one below. A
            // step with 50 ms and close set thus sends, waits 50 ms and then closes.
            if (step.close) break;
        }
        netconn_close(conn);
        netconn_delete(conn);
    }
    network_deinit_current_thread(nullptr);
    return 0;
}

HostRelay::HostRelay(uint16_t port, uint16_t host_port) : host_port_(host_port) {
    listener_ = listen_on(port);
    thread_ = kelo_thread_alloc_ex("Relay", 8192, main, this);
    kelo_thread_start(thread_);
}

// The relay thread returns after one connection, so a client must have connected or this join
// keeps waiting.
HostRelay::~HostRelay() {
    kelo_thread_join(thread_);
    kelo_thread_free(thread_);
    netconn_delete(listener_);
}

// Host calls block the simulated CPU, so a wait for the host program costs no simulated time; while
// both sides are quiet the relay lets one millisecond pass at a time.
int32_t HostRelay::main(void* context) {
    HostRelay* relay = static_cast<HostRelay*>(context);
    network_init_current_thread(nullptr);
    netconn* conn = nullptr;
    if (netconn_accept(relay->listener_, &conn) == ERR_OK) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(relay->host_port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool device_open = true;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // Counts idle rounds in a row. Each lasts one simulated millisecond, so the relay
            // gives up after 20 simulated seconds without traffic, and any data moved starts the
            // count again.
            for (int quiet = 0; quiet < 20000;) {
                bool moved = false;
                if (device_open) {
                    pbuf* p = nullptr;
                    err_t err = netconn_recv_tcp_pbuf_flags(conn, &p, NETCONN_DONTBLOCK);
                    if (err == ERR_OK) {
                        // A received pbuf can be a chain; tot_len covers all of it and the copy
                        // flattens it for send.
                        std::string bytes(p->tot_len, '\0');
                        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
                        pbuf_free(p);
                        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                        moved = true;
                    } else if (err != ERR_WOULDBLOCK) {
                        device_open = false;
                        // Passes on only the end of the device's sending side. The host program
                        // may still be answering, so the other direction stays open until recv
                        // reports the end.
                        shutdown(fd, SHUT_WR);
                    }
                }
                pollfd waiting = {fd, POLLIN, 0};
                // After moving data the poll only looks and does not wait; in a quiet round it
                // gives the host program up to 5 ms of real time.
                if (poll(&waiting, 1, moved ? 0 : 5) > 0) {
                    char bytes[4096];
                    ssize_t n = recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
                    if (n <= 0) break;
                    netconn_write(conn, bytes, static_cast<size_t>(n), NETCONN_COPY);
                    moved = true;
                }
                quiet = moved ? 0 : quiet + 1;
                if (!moved) kelo_delay_ms(1);
            }
        }
        close(fd);
        netconn_close(conn);
        netconn_delete(conn);
    }
    network_deinit_current_thread(nullptr);
    return 0;
}

// The port is left at zero in the bind, so the kernel picks one and getsockname tells which.
uint16_t free_host_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string cert_dir() {
    static std::string dir;
    // The folder name is kept for the whole process, so the script runs once even when several
    // servers are made.
    if (dir.empty()) {
        dir = board_fixture::fresh_state_dir() + "/certs";
        HostCommand made = host_command(std::string(VANTREL_TEST_CERTS_SCRIPT) + " " + dir);
        EXPECT_EQ(made.status, 0) << made.output;
    }
    return dir;
}

// Read in binary so that bytes arrive unchanged. A file that cannot be opened gives an empty
// string.
std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TlsServer::TlsServer(const std::string& dir, const std::string& cert, const std::string& version_option) {
    port_ = free_host_port();
    // Fetched before the fork, so the certificates are made and remembered in the parent and the
    // child only uses the path.
    const std::string certs = cert_dir();
    pid_ = fork();
    if (pid_ == 0) {
        // With -WWW the server resolves requested paths against its working directory, hence the
        // change before the exec.
        if (chdir(dir.c_str()) != 0) _exit(127);
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string cert_file = certs + "/" + cert + ".pem";
        const std::string key_file = certs + "/" + cert + ".key";
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
              cert_file.c_str(), "-key", key_file.c_str(), "-WWW", version_option.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and stream flushing
        // that the child inherited from the test program.
        _exit(127);
    }
    // Ready once it accepts a connection (real time: it is a host program).
    for (int i = 0; i < 500; i++) {
        // Each attempt needs a fresh socket. With 500 attempts 10 ms apart the wait is about five
        // seconds.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (up) return;
        usleep(10000);
    }
    ADD_FAILURE() << "openssl s_server did not start";
}

TlsServer::~TlsServer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // reach. The waitpid reaps the child so that no zombie remains.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace net_fixture
