// A broker peer of the MQTT tests on the stack's loop interface (127.0.0.1:1883 inside the device), in
// virtual time: one connection at a time, each packet a line of its log, answered as a broker does.
#pragma once

#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_mutex.h>
#include <kelo_thread.h>
#include <mg_mqtt.h>
#include <network.h>

#include <atomic>
#include <string>
#include <vector>

#include "lwip/api.h"

namespace broker_peer {

const uint16_t kPort = 1883;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string str(struct mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }

inline std::string packet(void (*encode)(struct mg_iobuf*, const struct mg_mqtt_opts*, uint16_t), const mg_mqtt_opts& o,
                          uint16_t id) {
    struct mg_iobuf io = {};
    encode(&io, &o, id);
    std::string out(reinterpret_cast<char*>(io.buf), io.len);
    mg_iobuf_free(&io);
    return out;
}

// A broker: one connection at a time; each packet it gets becomes a line of its log, and it answers
// as a broker does. The test queues packets for the device with send().
class Broker {
public:
    explicit Broker(uint16_t keep_alive = 0) : keep_alive_(keep_alive) {
        lock_ = kelo_mutex_alloc(KeloMutexTypeNormal);
        listener_ = netconn_new(NETCONN_TCP);
        EXPECT_EQ(netconn_bind(listener_, IP_ADDR_ANY, kPort), ERR_OK);
        EXPECT_EQ(netconn_listen(listener_), ERR_OK);
        netconn_set_nonblocking(listener_, 1);
        thread_ = kelo_thread_alloc_ex("Broker", 8192, main, this);
        kelo_thread_start(thread_);
    }
    ~Broker() {
        stop_ = true;
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
        netconn_delete(listener_);
        kelo_mutex_free(lock_);
    }
    std::vector<std::string> log() {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        std::vector<std::string> copy = log_;
        kelo_mutex_release(lock_);
        return copy;
    }
    // Log lines containing part.
    size_t count(const std::string& part) {
        size_t n = 0;
        for (const auto& line : log()) n += contains(line, part);
        return n;
    }
    void clear() {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        log_.clear();
        kelo_mutex_release(lock_);
    }
    void send(const std::string& bytes) {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        outbox_ += bytes;
        kelo_mutex_release(lock_);
    }
    void publish(const std::string& topic, const std::string& payload, uint8_t qos = 1) {
        mg_mqtt_opts o = {};
        o.topic = mg_str_n(topic.data(), topic.size());
        o.message = mg_str_n(payload.data(), payload.size());
        o.qos = qos;
        send(packet(mg_mqtt_encode_publish, o, qos ? ++next_id_ : 0));
    }
    std::atomic<bool> stalled{false};  // stop reading
    std::atomic<bool> quiet{false};    // log no PUBLISH
    std::atomic<int> refuse{0};        // CONNECTs answered "not authorized"
    std::atomic<bool> drop{false};     // close the connection as a network would
    std::vector<uint32_t> connect_ticks;
    std::atomic<uint32_t> drop_tick{0};
    std::atomic<uint32_t> pings{0};
    std::vector<uint32_t> ping_ticks;

private:
    void add(const std::string& line) {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        log_.push_back(line);
        kelo_mutex_release(lock_);
    }

    std::string take_outbox() {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        std::string out;
        out.swap(outbox_);
        kelo_mutex_release(lock_);
        return out;
    }

    static std::string connect_line(const mg_mqtt_message& m) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(m.dgram.buf);
        size_t at = m.data.buf - m.dgram.buf;
        size_t header = 0;
        while (b[1 + header] & 0x80) header++;
        uint8_t flags = b[2 + header + 7];
        unsigned keep_alive = b[2 + header + 8] << 8 | b[2 + header + 9];
        auto get = [&](size_t* p) {
            size_t len = b[*p] << 8 | b[*p + 1];
            std::string s(reinterpret_cast<const char*>(b) + *p + 2, len);
            *p += 2 + len;
            return s;
        };
        std::string line = "CONNECT id=" + get(&at);
        if (flags & 0x04) {
            size_t props = b[at];  // short blocks only
            std::string will_props(reinterpret_cast<const char*>(b) + at + 1, props);
            at += 1 + props;
            line += " will=" + get(&at);
            line += " payload=" + get(&at);
            line += " will_qos=" + std::to_string((flags >> 3) & 3);
            line += will_props == std::string("\x18\0\0\0\0", 5) ? " delay=0" : " delay=?";
        }
        if (flags & 0x80) line += " user=" + get(&at);
        line += (flags & 0x40) ? " pass=" + get(&at) : " nopass";
        line += " ka=" + std::to_string(keep_alive) + ((flags & 0x02) ? " clean" : "");
        return line;
    }

    // Blocking writes on the otherwise non-blocking connection.
    static void write(netconn* conn, const void* data, size_t size, uint8_t flags) {
        netconn_set_nonblocking(conn, 0);
        netconn_write(conn, data, size, flags);
        netconn_set_nonblocking(conn, 1);
    }

    // Answers one packet; false when the connection is to end.
    bool handle(netconn* conn, const mg_mqtt_message& m) {
        struct mg_iobuf io = {};
        switch (m.cmd) {
            case MQTT_CMD_CONNECT: {
                add(connect_line(m));
                connect_ticks.push_back(kelo_get_tick());
                if (refuse > 0) {
                    refuse--;
                    const char refused[] = {0x20, 0x03, 0x00, char(0x87), 0x00};
                    write(conn, refused, sizeof(refused), NETCONN_COPY);
                    return true;
                }
                std::string ack = keep_alive_ ? std::string("\x20\x06\x00\x00\x03\x13", 6) + char(keep_alive_ >> 8) +
                                                    char(keep_alive_ & 0xff)
                                              : std::string("\x20\x03\x00\x00\x00", 5);
                write(conn, ack.data(), ack.size(), NETCONN_COPY);
                return true;
            }
            case MQTT_CMD_SUBSCRIBE: {
                const char* d = m.data.buf;
                size_t len = uint8_t(d[0]) << 8 | uint8_t(d[1]);
                add("SUBSCRIBE " + std::string(d + 2, len) + " qos=" + std::to_string(d[2 + len]));
                std::string ack = std::string("\x90\x04", 2) + char(m.id >> 8) + char(m.id & 0xff) +
                                  std::string("\x00", 1) + char(d[2 + len]);
                write(conn, ack.data(), ack.size(), NETCONN_COPY);
                return true;
            }
            case MQTT_CMD_PUBLISH:
                if (!quiet) add("PUBLISH " + str(m.topic) + " qos=" + std::to_string(m.qos) + " " + str(m.data));
                if (m.qos == 1) mg_mqtt_encode_ack(&io, MQTT_CMD_PUBACK, m.id);
                if (m.qos == 2) mg_mqtt_encode_ack(&io, MQTT_CMD_PUBREC, m.id);
                break;
            case MQTT_CMD_PUBREL: mg_mqtt_encode_ack(&io, MQTT_CMD_PUBCOMP, m.id); break;
            case MQTT_CMD_PUBREC: mg_mqtt_encode_ack(&io, MQTT_CMD_PUBREL, m.id); break;
            case MQTT_CMD_PUBACK:
            case MQTT_CMD_PUBCOMP: break;
            case MQTT_CMD_PINGREQ:
                pings++;
                ping_ticks.push_back(kelo_get_tick());
                mg_mqtt_encode_empty(&io, MQTT_CMD_PINGRESP);
                break;
            case MQTT_CMD_DISCONNECT: add("DISCONNECT " + std::to_string(m.ack)); return false;
            default: add("CMD " + std::to_string(m.cmd)); break;
        }
        if (io.len) write(conn, io.buf, io.len, NETCONN_COPY);
        mg_iobuf_free(&io);
        return true;
    }

    void serve(netconn* conn) {
        netconn_set_nonblocking(conn, 1);
        std::string in;
        bool open = true;
        while (open && !stop_) {
            if (drop.exchange(false)) {
                drop_tick = kelo_get_tick();
                break;
            }
            std::string out = take_outbox();
            if (!out.empty()) write(conn, out.data(), out.size(), NETCONN_COPY);
            if (stalled) {
                kelo_delay_ms(50);
                continue;
            }
            netbuf* buf = nullptr;
            err_t err = netconn_recv(conn, &buf);
            if (err == ERR_WOULDBLOCK) {
                kelo_delay_ms(20);
                continue;
            }
            if (err != ERR_OK) break;
            void* data;
            u16_t length;
            do {
                netbuf_data(buf, &data, &length);
                in.append(static_cast<char*>(data), length);
            } while (netbuf_next(buf) >= 0);
            netbuf_delete(buf);
            mg_mqtt_message m;
            while (open && mg_mqtt_parse(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &m) == MQTT_OK) {
                size_t used = m.dgram.len;
                open = handle(conn, m);
                in.erase(0, used);
            }
        }
        add("CLOSE");
    }

    static int32_t main(void* context) {
        Broker* b = static_cast<Broker*>(context);
        network_init_current_thread(nullptr);
        while (!b->stop_) {
            netconn* conn = nullptr;
            if (netconn_accept(b->listener_, &conn) != ERR_OK) {
                kelo_delay_ms(20);
                continue;
            }
            b->serve(conn);
            netconn_close(conn);
            netconn_delete(conn);
        }
        network_deinit_current_thread(nullptr);
        return 0;
    }

    uint16_t keep_alive_;
    uint16_t next_id_ = 0;
    KeloMutex* lock_;
    netconn* listener_;
    KeloThread* thread_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> log_;
    std::string outbox_;
};

}  // namespace broker_peer
