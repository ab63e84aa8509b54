#include "control_socket.h"

#include "device_control.h"
#include "host_control.h"
#include "rtos_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxQueued = 256;       // commands of one client waiting: it is not read from meanwhile
constexpr size_t kMaxUnread = 4u << 20;  // answers a client has not read
constexpr size_t kReadChunk = 16384;

struct Job;

struct Client {
    int fd = -1;
    std::string partial;             // the line being received
    std::deque<std::string> queued;  // complete lines waiting for the answer before them
    Job* in_flight = nullptr;        // its command on the simulated CPU
    Job* jumped = nullptr;           // a stop or quit taken ahead of the command in flight
    std::string held;                // the jumped command's answer, written after the one in flight
    std::string unsent;              // answers not yet written
    bool eof = false;                // the client sends no more; it goes once its answers are out
    bool gone = false;               // hung up: its complete lines still run, but its runs end at once
    bool closed = false;             // dropped
    uint64_t mark = 0;               // the console mark at its last answer
};

// Everything below is guarded by g_mutex; the socket thread does no blocking call while holding it.
std::mutex g_mutex;
std::vector<std::shared_ptr<Client>> g_clients;
int g_listen = -1;
int g_wake = -1;
bool g_closing = false;
std::string g_path;
uint64_t g_last_mark = 0;  // the console mark at the last answer to any client: a new client's start

void wake_thread() {
    uint64_t one = 1;
    ssize_t ignored = write(g_wake, &one, sizeof(one));
    (void)ignored;
}

// A command on its way through the CPU; freed with the last line of its answer (and once the CPU
// heard that its client went away).
struct Job {
    std::shared_ptr<Client> client;
    std::string line;
    uint64_t since;  // the client's console mark when it was sent
    int holds = 1;
    bool answers_after_in_flight = false;  // a jumped stop: the run it ends answers first
};

// Under g_mutex; true when the job is to be freed.
bool release(Job* job) { return --job->holds == 0; }

void tell_client_gone(void* context) {
    Job* job = static_cast<Job*>(context);
    device_control_client_gone(job);
    bool free_job;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        free_job = release(job);
    }
    if (free_job) delete job;
}

// A run the job started ends; run_at_once: the job is on the CPU already.
void end_run_of(Job* job, bool run_at_once) {
    job->holds++;
    if (run_at_once) {
        rtos_host_call_at_once(tell_client_gone, job);
    } else {
        rtos_host_call(tell_client_gone, job);  // right after the job itself
    }
}

void close_fd(Client& client) {
    if (client.fd >= 0) close(client.fd);
    client.fd = -1;
    client.unsent.clear();
}

// Nobody reads the answers any more: a run it waits for ends (at once, as a stop would end it).
void client_gone(const std::shared_ptr<Client>& client) {
    if (client->gone || client->closed) return;
    client->gone = true;
    close_fd(*client);
    if (client->in_flight) end_run_of(client->in_flight, true);
}

void drop_client(const std::shared_ptr<Client>& client) {
    if (client->closed) return;
    client_gone(client);
    client->closed = true;
    client->queued.clear();
}

void dispatch(const std::shared_ptr<Client>& client);
bool take_over(const std::string& path);

void answer_line(const char* line, bool last, void* context) {
    Job* job = static_cast<Job*>(context);
    bool free_job = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Client& c = *job->client;
        // A jumped stop answers after the run it ended, so answers keep the order of the lines (a
        // quit's answer goes out at once: the run it overtook never answers).
        bool hold = job->answers_after_in_flight && c.in_flight;
        if (!c.gone) {
            std::string& out = hold ? c.held : c.unsent;
            out += line;
            out += '\n';
            if (c.unsent.size() > kMaxUnread) drop_client(job->client);
        }
        if (last) {
            c.mark = g_last_mark = device_control_console_mark();
            if (job == c.jumped) {
                c.jumped = nullptr;
            } else {
                c.in_flight = nullptr;
                if (!c.gone) c.unsent += c.held;
                c.held.clear();
            }
            dispatch(job->client);
            free_job = release(job);
        }
    }
    wake_thread();
    if (free_job) delete job;
}

void run_job(void* context) {
    Job* job = static_cast<Job*>(context);
    host_control_execute(job->line.data(), job->line.size(), HostControlRun, answer_line, job);
}

// Hands the client's next command to the CPU when none of its commands is there. Under g_mutex.
void dispatch(const std::shared_ptr<Client>& client) {
    if (client->in_flight || client->jumped || client->closed || client->queued.empty() || g_closing) return;
    Job* job = new Job{client, std::move(client->queued.front()), client->mark};
    client->in_flight = job;
    client->queued.pop_front();
    // The rows that only read or end runs do not wait for stepped time's next pause.
    bool at_once = device_control_at_once(job->line.data(), job->line.size());
    if (at_once) {
        rtos_host_call_at_once(run_job, job);
    } else {
        rtos_host_call(run_job, job);
    }
    if (client->gone && !at_once) end_run_of(job, false);
}

// A stop or quit sent while the client's own command runs would wait behind it for ever: it is taken at
// once when nothing else of the client waits (a quit even then, as the lines after it never run). Under
// g_mutex; false when the line waits its turn.
bool jump_ahead(const std::shared_ptr<Client>& client, std::string& line) {
    if (!client->in_flight || client->jumped || g_closing) return false;
    DeviceControlEndsRuns ends = device_control_ends_runs(line.data(), line.size());
    if (ends == DeviceControlEndsRuns::No || (ends == DeviceControlEndsRuns::Stop && !client->queued.empty())) {
        return false;
    }
    Job* job = new Job{client, std::move(line), client->mark};
    job->answers_after_in_flight = ends == DeviceControlEndsRuns::Stop;
    client->jumped = job;
    rtos_host_call_at_once(run_job, job);
    return true;
}

// Splits what arrived into lines; a line over the limit keeps only enough to be refused as too long.
void take_bytes(const std::shared_ptr<Client>& client, const char* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            std::string line = std::move(client->partial);
            client->partial.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (jump_ahead(client, line)) continue;
            client->queued.push_back(std::move(line));
        } else if (client->partial.size() <= HOST_CONTROL_MAX_LINE) {
            client->partial += data[i];
        }
    }
    dispatch(client);
}

// False when the client is gone.
bool write_unsent(Client& client) {
    while (!client.unsent.empty()) {
        ssize_t n = send(client.fd, client.unsent.data(), client.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        client.unsent.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void serve() {
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Client>> polled;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_closing) return;
            for (const auto& c : g_clients) {
                if (c->eof && !c->in_flight && !c->jumped && c->queued.empty() && (c->unsent.empty() || c->gone)) {
                    drop_client(c);
                }
            }
            std::erase_if(g_clients, [](const std::shared_ptr<Client>& c) { return c->closed; });
            fds.push_back({g_listen, POLLIN, 0});
            fds.push_back({g_wake, POLLIN, 0});
            for (const auto& c : g_clients) {
                // After its end of input a client waits for its answers (the wake-up says when); while
                // a command runs, a hang-up still shows.
                if (c->gone || (c->eof && c->unsent.empty() && !c->in_flight)) continue;
                // Back-pressure: a client that is ahead is not read from until its queue shrinks.
                short events = c->eof || c->queued.size() >= kMaxQueued ? 0 : POLLIN;
                if (!c->unsent.empty()) events |= POLLOUT;
                fds.push_back({c->fd, events, 0});
                polled.push_back(c);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(g_wake, &count, sizeof(count));
            (void)ignored;
        }
        if (fds[0].revents & POLLIN) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_closing) return;  // a waiting connection too
            int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                auto client = std::make_shared<Client>();
                client->fd = fd;
                client->mark = g_last_mark;
                g_clients.push_back(client);
            }
        }
        for (size_t i = 0; i < polled.size(); i++) {
            const auto& client = polled[i];
            short revents = fds[i + 2].revents;
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_closing) return;  // after a hand-over, what clients send is for the restarted device
            if (client->closed || client->gone) continue;
            if (!client->unsent.empty() && !write_unsent(*client)) {
                drop_client(client);
                continue;
            }
            if (client->eof && (revents & (POLLHUP | POLLERR))) {
                client_gone(client);  // hung up, not only done sending
                continue;
            }
            if (!client->eof && (revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(client->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    take_bytes(client, buffer.data(), static_cast<size_t>(n));
                } else if (n == 0) {
                    client->eof = true;
                    client->partial.clear();  // a line cut off by the end never runs
                } else if (errno != EAGAIN && errno != EINTR) {
                    drop_client(client);
                    continue;
                }
            }
        }
    }
}

bool fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

}  // namespace

bool control_socket_start(const std::string& path, std::string* error) {
    g_path = path;
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Commands may come at any time: an idle device in virtual time waits for them instead of
    // reporting a deadlock.
    if (take_over(path)) {
        rtos_host_external_source_add();
        std::thread(serve).detach();
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return fail(error, "the control socket path " + path + " is longer than " +
                               std::to_string(sizeof(address.sun_path) - 1) + " bytes (move it with --control PATH)");
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(error, path + " exists and is not a socket");
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) close(probe);
        if (live) return fail(error, "another virtual device answers on " + path);
        unlink(path.c_str());  // left behind by a device that ended without closing it
    }

    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (g_listen < 0) return fail(error, std::string("cannot make the control socket: ") + strerror(errno));
    mode_t mask = umask(0077);  // the owner alone may connect
    int bound = bind(g_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int bind_errno = errno;
    umask(mask);
    if (bound != 0 || listen(g_listen, 16) != 0) {
        close(g_listen);
        g_listen = -1;
        return fail(error, "cannot listen on " + path + ": " + strerror(bound != 0 ? bind_errno : errno));
    }
    rtos_host_external_source_add();
    std::thread(serve).detach();
    return true;
}

namespace {

constexpr const char* kHandOverVariable = "VANTREL_CONTROL_HAND_OVER";

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The last answers (a quit's "ok") reach clients that read them. Under g_mutex.
void flush_answers() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (const auto& client : g_clients) {
        while (!client->closed && !client->unsent.empty() && std::chrono::steady_clock::now() < until) {
            if (!write_unsent(*client) || client->unsent.empty()) break;
            pollfd fd{client->fd, POLLOUT, 0};
            poll(&fd, 1, 10);
        }
    }
}

// Takes over the socket and the clients a restarting device handed over: each client's queue starts
// with the command it had on the CPU. False when there was nothing (or nothing usable) to take.
bool take_over(const std::string& path) {
    const char* text = getenv(kHandOverVariable);
    if (!text) return false;
    std::string hand_over = text;
    unsetenv(kHandOverVariable);
    std::vector<std::string> fields;
    for (size_t at = 0; at <= hand_over.size();) {
        size_t space = hand_over.find(' ', at);
        if (space == std::string::npos) space = hand_over.size();
        fields.push_back(hand_over.substr(at, space - at));
        at = space + 1;
    }
    int listen_fd = atoi(fields[0].c_str());
    sockaddr_un bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sun_family != AF_UNIX ||
        path != bound.sun_path) {
        return false;  // not the socket this device is to serve: start afresh
    }
    g_listen = listen_fd;
    fcntl(g_listen, F_SETFD, FD_CLOEXEC);
    for (size_t i = 1; i < fields.size(); i++) {
        // "fd,partial:line:line", the lines in hexadecimal.
        const std::string& field = fields[i];
        size_t comma = field.find(',');
        size_t colon = field.find(':');
        if (comma == std::string::npos || comma > colon) continue;
        auto client = std::make_shared<Client>();
        client->fd = atoi(field.substr(0, comma).c_str());
        struct stat st;
        if (fstat(client->fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        client->partial = unhex(field.substr(comma + 1, colon == std::string::npos ? colon : colon - comma - 1));
        fcntl(client->fd, F_SETFD, FD_CLOEXEC);
        while (colon != std::string::npos) {
            size_t next = field.find(':', colon + 1);
            size_t count = next == std::string::npos ? next : next - colon - 1;
            client->queued.push_back(unhex(field.substr(colon + 1, count)));
            colon = next;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_clients.push_back(client);
        dispatch(client);
    }
    return true;
}

}  // namespace

void control_socket_close() {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_listen < 0 || g_closing) return;
    g_closing = true;
    flush_answers();
    unlink(g_path.c_str());
    wake_thread();
}

uint64_t control_socket_console_mark(const void* context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& client : g_clients) {
        if (client->in_flight == context) return client->in_flight->since;
        if (client->jumped == context) return client->jumped->since;
    }
    return 0;
}

void control_socket_hand_over(const std::vector<std::pair<const void*, std::string>>& resume) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_listen < 0 || g_closing) return;
    g_closing = true;
    flush_answers();
    std::string hand_over = std::to_string(g_listen);
    fcntl(g_listen, F_SETFD, 0);
    for (const auto& client : g_clients) {
        if (client->closed || client->eof) continue;
        if (Job* job = client->in_flight) {
            std::string line = job->line;
            for (const auto& [context, continuation] : resume) {
                if (context == job) line = continuation;
            }
            client->queued.push_front(line);
        }
        hand_over += " " + std::to_string(client->fd) + "," + hex(client->partial);
        for (const std::string& line : client->queued) hand_over += ":" + hex(line);
        fcntl(client->fd, F_SETFD, 0);
    }
    setenv(kHandOverVariable, hand_over.c_str(), 1);
}
