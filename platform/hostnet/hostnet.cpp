// A user-mode network of the host over libslirp, polled by a thread of its own.
#include "hostnet.h"

#include <rtos_host.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hostnet {

// Runs libslirp on behalf of a Network. Frames from the device enter slirp through input() under
// State::lock; frames slirp sends go through send_packet into the outbox, which one posted host
// call drains to the sink. A detached thread in poll_loop collects slirp's descriptors, sleeps in
// poll without the lock, then gives slirp the results and the due timers. The eventfd cuts that
// sleep short when another thread changes what there is to wait for. The outbox lock is taken
// inside State::lock, so code holding the outbox lock must not call slirp.
constexpr size_t kOutboxLimit = 4096;

// The pointer is the handle slirp keeps, so the object must stay at one address; hence a list of
// pointers. expire_ms is an absolute time on clock_ns's clock, negative while the timer is not
// armed.
struct Timer {
    SlirpTimerId id;
    void* cb_opaque;
    int64_t expire_ms = -1;
};

struct Network::State {
    Config config;
    Sink sink;
    std::mutex lock;  // slirp, the poll list and the timers
    Slirp* slirp = nullptr;
    // Entry 0 is the wake eventfd, and slirp's descriptors follow. slirp refers to them by index,
    // so the order must hold from the fill to the matching slirp_pollfds_poll.
    std::vector<pollfd> fds;
    std::vector<Timer*> timers;
    int wake = -1;
    std::thread thread;

    std::mutex outbox_lock;
    std::deque<std::vector<uint8_t>> outbox;
    // True from posting drain_outbox until it has taken the frames, so a burst of frames costs one
    // host call.
    bool posted = false;
    std::atomic<uint64_t> frames_in{0}, frames_out{0}, frames_lost{0};
    // Keeps the state alive while a host call is posted.
    std::shared_ptr<State> self;
};

namespace {

using State = Network::State;

// A steady clock, so setting the wall clock does not move timers. poll_loop compares expiries with
// this same clock.
int64_t clock_ns(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void wake_thread(State* s) {
    uint64_t one = 1;
    if (write(s->wake, &one, sizeof(one)) < 0) {
        // A full counter already wakes the thread.
    }
}

// The context is a heap-allocated shared_ptr that this call owns: it is copied, then deleted, and
// the copy keeps the state alive until the sink has had the last frame.
void drain_outbox(void* context) {
    std::shared_ptr<State> s = *static_cast<std::shared_ptr<State>*>(context);
    delete static_cast<std::shared_ptr<State>*>(context);
    std::deque<std::vector<uint8_t>> frames;
    {
        // Taking the frames and clearing posted under one lock means a frame queued later posts a
        // call of its own. The sink runs after the lock is released, so it may queue frames
        // itself.
        std::lock_guard<std::mutex> guard(s->outbox_lock);
        frames.swap(s->outbox);
        s->posted = false;
    }
    for (const std::vector<uint8_t>& f : frames) {
        s->frames_out++;
        s->sink(f.data(), f.size());
    }
}

// Copies the frame, as slirp's buffer is only good during the callback. The oldest frames are kept
// when the outbox is full; the new one is lost.
void post_frame(State* s, const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> guard(s->outbox_lock);
    if (s->outbox.size() >= kOutboxLimit) {
        s->frames_lost++;
        return;
    }
    s->outbox.emplace_back(frame, frame + size);
    if (s->posted) return;
    s->posted = true;
    rtos_host_call(drain_outbox, new std::shared_ptr<State>(s->self));
}

ssize_t send_packet(const void* buf, size_t len, void* opaque) {
    post_frame(static_cast<State*>(opaque), static_cast<const uint8_t*>(buf), len);
    // Reports the full length even for a frame the full outbox dropped: to slirp that is a loss on
    // the wire.
    return static_cast<ssize_t>(len);
}

void guest_error(const char* msg, void* opaque) {
    fprintf(stderr, "hostnet %s: %s\n", static_cast<State*>(opaque)->config.name.c_str(), msg);
}

void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
    State* s = static_cast<State*>(opaque);
    Timer* t = new Timer{id, cb_opaque};
    s->timers.push_back(t);
    return t;
}

void* timer_new(SlirpTimerCb, void*, void*) {
    // Only called by a slirp older than config version 4, which this build does not take.
    abort();
}

void timer_free(void* timer, void* opaque) {
    State* s = static_cast<State*>(opaque);
    for (size_t i = 0; i < s->timers.size(); i++) {
        if (s->timers[i] == timer) s->timers.erase(s->timers.begin() + static_cast<long>(i));
    }
    delete static_cast<Timer*>(timer);
}

// slirp calls this with State::lock held, possibly from input() while the thread sleeps on an
// older, longer timeout; the wake makes poll_loop work the timeout out again.
void timer_mod(void* timer, int64_t expire_ms, void* opaque) {
    static_cast<Timer*>(timer)->expire_ms = expire_ms;
    wake_thread(static_cast<State*>(opaque));
}

// Nothing to register: poll_loop rebuilds the descriptor list in each round.
void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}
void notify(void* opaque) { wake_thread(static_cast<State*>(opaque)); }

// Positional, so the order must follow SlirpCb's fields; the null entry is init_completed.
const SlirpCb kCallbacks = {
    send_packet,      guest_error,        clock_ns, timer_new, timer_free,       timer_mod,
    register_poll_fd, unregister_poll_fd, notify,   nullptr,   timer_new_opaque,
};

int add_poll(int fd, int events, void* opaque) {
    State* s = static_cast<State*>(opaque);
    short e = 0;
    if (events & SLIRP_POLL_IN) e |= POLLIN;
    if (events & SLIRP_POLL_OUT) e |= POLLOUT;
    if (events & SLIRP_POLL_PRI) e |= POLLPRI;
    if (events & SLIRP_POLL_ERR) e |= POLLERR;
    if (events & SLIRP_POLL_HUP) e |= POLLHUP;
    s->fds.push_back(pollfd{fd, e, 0});
    return static_cast<int>(s->fds.size() - 1);
}

// index is what add_poll returned; slirp's first descriptor has index 1, after the eventfd.
int get_revents(int index, void* opaque) {
    State* s = static_cast<State*>(opaque);
    short r = s->fds[static_cast<size_t>(index)].revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & POLLERR) out |= SLIRP_POLL_ERR;
    if (r & POLLHUP) out |= SLIRP_POLL_HUP;
    return out;
}

in_addr address(uint32_t host_order) {
    in_addr a;
    a.s_addr = htonl(host_order);
    return a;
}

void poll_loop(State* s) {
    for (;;) {
        // UINT32_MAX stands for no limit and becomes poll's -1 below.
        uint32_t timeout = UINT32_MAX;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            s->fds.clear();
            s->fds.push_back(pollfd{s->wake, POLLIN, 0});
            slirp_pollfds_fill(s->slirp, &timeout, add_poll, s);
            int64_t now_ms = clock_ns(nullptr) / 1000000;
            for (const Timer* t : s->timers) {
                if (t->expire_ms < 0) continue;
                // A timer due at 5000 ms seen at 4980 leaves 20 ms; one already past leaves 0, so
                // poll returns at once.
                int64_t left = t->expire_ms > now_ms ? t->expire_ms - now_ms : 0;
                if (left < timeout) timeout = static_cast<uint32_t>(left);
            }
        }
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            fds = s->fds;
        }
        // The lock is free during the sleep, or input() and add_forward() would wait until a
        // socket or timer stirred.
        int ready = poll(fds.data(), fds.size(), timeout == UINT32_MAX ? -1 : static_cast<int>(timeout));
        std::lock_guard<std::mutex> guard(s->lock);
        // Reading resets the eventfd's counter; left set, it would make every later poll return at
        // once.
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(s->wake, &count, sizeof(count)) < 0) {
                // Nothing was pending after all.
            }
        }
        // slirp's sockets may have changed while the lock was free (an input() opened one): the
        // indexes it hands back refer to the list it filled, which is what fds holds.
        s->fds = fds;
        // A failed poll (a signal, say) is passed on as an error, as the revents then mean
        // nothing.
        slirp_pollfds_poll(s->slirp, ready < 0, get_revents, s);
        int64_t now_ms = clock_ns(nullptr) / 1000000;
        for (size_t i = 0; i < s->timers.size(); i++) {
            Timer* t = s->timers[i];
            if (t->expire_ms >= 0 && t->expire_ms <= now_ms) {
                // Disarmed before the callback, which may arm the timer again through timer_mod;
                // clearing it afterwards would lose the new expiry. The callback may also free the
                // timer, so t is not used after it.
                t->expire_ms = -1;
                slirp_handle_timer(s->slirp, t->id, t->cb_opaque);
            }
        }
    }
}

}  // namespace

Network::Network(const Config& config, Sink sink) : state_(std::make_shared<State>()) {
    State* s = state_.get();
    s->config = config;
    s->sink = std::move(sink);
    // A deliberate cycle: the state outlives the Network, as the detached thread goes on using the
    // bare pointer.
    s->self = state_;
    // Non-blocking, so a read with nothing pending cannot hang poll_loop while it holds the lock.
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) {
        perror("hostnet: eventfd");
        exit(1);
    }
    SlirpConfig c;
    memset(&c, 0, sizeof(c));
    // Version 4 is the one that brings disable_dhcp and timer_new_opaque, both used here.
    c.version = 4;
    c.restricted = 0;
    c.in_enabled = true;
    c.vnetwork = address(config.network);
    c.vnetmask = address(config.netmask);
    c.vhost = address(config.host);
    c.in6_enabled = false;
    c.vdhcp_start = address(config.dhcp ? config.dhcp_start : config.host);
    c.vnameserver = address(config.name_server ? config.name_server : config.host);
    c.if_mtu = config.mtu;
    c.if_mru = config.mtu;
    c.disable_host_loopback = false;
    c.enable_emu = false;
    c.disable_dns = true;
    c.disable_dhcp = !config.dhcp;
    s->slirp = slirp_new(&c, &kCallbacks, s);
    if (!s->slirp) {
        fprintf(stderr, "hostnet %s: slirp does not start\n", config.name.c_str());
        exit(1);
    }
    // The thread runs for the life of the process (a network is never stopped).
    s->thread = std::thread(poll_loop, s);
    // Destroying a joinable std::thread would end the process.
    s->thread.detach();
}

Network::~Network() = default;

const Config& Network::config() const { return state_->config; }

void Network::input(const uint8_t* frame, size_t size) {
    State* s = state_.get();
    {
        std::lock_guard<std::mutex> guard(s->lock);
        slirp_input(s->slirp, frame, static_cast<int>(size));
    }
    s->frames_in++;
    wake_thread(s);  // a new connection has a socket to poll
}

void Network::deliver(const uint8_t* frame, size_t size) { post_frame(state_.get(), frame, size); }

bool Network::add_forward(uint16_t host_port, uint32_t guest, uint16_t guest_port) {
    State* s = state_.get();
    int result;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        result = slirp_add_hostfwd(s->slirp, 0, address(0x7F000001), host_port, address(guest), guest_port);
    }
    wake_thread(s);
    return result == 0;
}

// Three separate loads, so the numbers may be from slightly different moments.
Counters Network::counters() const {
    return Counters{state_->frames_in.load(), state_->frames_out.load(), state_->frames_lost.load()};
}

void slirp_mac(uint32_t a, uint8_t mac[6]) {
    mac[0] = 0x52;
    mac[1] = 0x55;
    for (int i = 0; i < 4; i++) mac[2 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
}

uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    uint16_t port = 0;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which. The port
    // is not reserved once the socket closes.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace hostnet
