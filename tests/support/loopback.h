// The host's loopback for end-to-end tests and benches: a free port, whether a port listens, and a
// TCP client that types lines and reads the answers up to a text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// A port no one listens on at the moment (the system's pick for port 0 on 127.0.0.1).
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// True when a connection to 127.0.0.1:port is taken.
inline bool listening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return up;
}

// A TCP client of a port on the host's loopback.
class LoopbackClient {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer, so a client that stops reading holds the
    // sender back soon.
    explicit LoopbackClient(uint16_t port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    bool connected() const { return fd_ >= 0; }

    void send(const std::string& bytes) {
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Everything received until `text` has come (included) or the time is over; "" marks the peer's close.
    std::string read_until(const std::string& text, double seconds = 10) {
        using Clock = std::chrono::steady_clock;
        auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        size_t found;
        while ((found = buffer_.find(text)) == std::string::npos && !closed_) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        std::string out;
        if (found != std::string::npos && !text.empty()) {
            out = buffer_.substr(0, found + text.size());
            buffer_.erase(0, found + text.size());
        } else {
            out.swap(buffer_);
        }
        return out;
    }
    // A command line's output up to the next prompt.
    std::string command(const std::string& line, double seconds = 10) {
        send(line + "\r\n");
        return read_until("\r\n>: ", seconds);
    }
    bool closed() const { return closed_; }
    // Closes this side now.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        closed_ = true;
    }

private:
    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};
