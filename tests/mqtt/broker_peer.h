// A broker peer of the tests on the stack's loop interface (127.0.0.1:1883 inside the device) and the
// MQTT service on a thread of its own, for the scenarios in virtual time of the service and its users.
#pragma once

#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_mutex.h>
#include <kelo_thread.h>
#include <mqtt_i.h>
#include <network.h>
#include <settings_fixture.h>
#include <storage.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lwip/api.h"

namespace broker_peer {

// kUrl below spells out the same number, so the two change together.
const uint16_t kPort = 1883;
const char kSerial[] = "devices/";

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An mg_str is a pointer and a length without a terminator; a null pointer gives an empty string.
inline std::string str(struct mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }

// Runs one of Mongoose's encoders into an empty buffer that grows as needed, then copies the bytes
// out before freeing it.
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
        // Accept then returns at once when nobody connects, which lets the thread look at stop_
        // between tries.
        netconn_set_nonblocking(listener_, 1);
        thread_ = kelo_thread_alloc_ex("Broker", 8192, main, this);
        kelo_thread_start(thread_);
    }
    // The thread uses the listener and the lock until it ends, so the join comes before both are
    // released.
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
    // Only queues: serve() writes the bytes on its next turn. The queue outlives a connection, so
    // bytes left over when one closes go out at the start of the next, before its CONNECT is read.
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
        // The options only point into topic and payload, which last until packet() has copied
        // them. Ids count up from 1; QoS 0 carries none and passes 0.
        send(packet(mg_mqtt_encode_publish, o, qos ? ++next_id_ : 0));
    }
    // Queued packets still go out while this is set; what the device sends piles up in the stack
    // until its own writes can no longer proceed.
    std::atomic<bool> stalled{false};  // stop reading
    std::atomic<bool> quiet{false};    // log no PUBLISH
    std::atomic<int> refuse{0};        // CONNECTs answered "not authorized"
    // Taken back by the broker when it acts on it, so each setting ends one connection; set while
    // none is open, it ends the next.
    std::atomic<bool> drop{false};     // close the connection as a network would
    std::vector<uint32_t> connect_ticks;
    std::atomic<uint32_t> drop_tick{0};
    std::atomic<uint32_t> pings{0};
    std::vector<uint32_t> ping_ticks;
    // The device's PUBREC and PUBCOMP logged, and no PUBREL sent: the test sends them.
    std::atomic<bool> releases_by_test{false};

private:
    void add(const std::string& line) {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        log_.push_back(line);
        kelo_mutex_release(lock_);
    }

    // Swapping under the lock keeps it held briefly; the write, which may block, happens without
    // it.
    std::string take_outbox() {
        kelo_mutex_acquire(lock_, KeloWaitForever);
        std::string out;
        out.swap(outbox_);
        kelo_mutex_release(lock_);
        return out;
    }

    // Turns a CONNECT into one line by reading the raw packet, since the fields wanted here lie in
    // its header and payload. The payload fields follow each other without offsets, so they have
    // to be read in wire order: client id, will properties, will topic, will payload, user,
    // password.
    static std::string connect_line(const mg_mqtt_message& m) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(m.dgram.buf);
        size_t at = m.data.buf - m.dgram.buf;
        // Counts the length bytes that have a continuation bit. After the type byte and the length
        // come 7 bytes of protocol name and version, then the flags. For a packet under 128 bytes
        // header is 0, so the flags are b[9] and the keep-alive is b[10] and b[11].
        size_t header = 0;
        while (b[1 + header] & 0x80) header++;
        uint8_t flags = b[2 + header + 7];
        unsigned keep_alive = b[2 + header + 8] << 8 | b[2 + header + 9];
        // Reads a string with a two-byte big-endian length at *p and moves *p past it, ready for
        // the next field.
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
            // The will's QoS sits in bits 3 and 4: flags of 0x0C give 1.
            line += " will_qos=" + std::to_string((flags >> 3) & 3);
            // Property 0x18 is the will delay, followed by four bytes of seconds. The explicit
            // size 5 keeps the zero bytes, at which a plain literal would end.
            line += will_props == std::string("\x18\0\0\0\0", 5) ? " delay=0" : " delay=?";
        }
        if (flags & 0x80) line += " user=" + get(&at);
        line += (flags & 0x40) ? " pass=" + get(&at) : " nopass";
        line += " ka=" + std::to_string(keep_alive) + ((flags & 0x02) ? " clean" : "");
        return line;
    }

    // Blocking writes on the otherwise non-blocking connection.
    static void write(netconn* conn, const void* data, size_t size, uint8_t flags) {
        // In non-blocking mode a write may take only part of the data or none. The mode goes back
        // afterwards, or the next receive in serve() would block and hold up stop_, drop and the
        // queue.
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
                    // A CONNACK with reason 0x87 and no properties. The connection stays open
                    // after it, leaving the close to the device.
                    const char refused[] = {0x20, 0x03, 0x00, char(0x87), 0x00};
                    write(conn, refused, sizeof(refused), NETCONN_COPY);
                    return true;
                }
                // With a keep-alive set, the CONNACK carries property 0x13, the server's
                // keep-alive, which overrides the client's. For 60 the bytes are 20 06 00 00 03 13
                // 00 3C: six bytes follow the length, three of them the property.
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
                // A SUBACK of four bytes: the packet's id, no properties, and one reason code that
                // grants the QoS asked for. Only the first filter of a SUBSCRIBE is read and
                // answered.
                std::string ack = std::string("\x90\x04", 2) + char(m.id >> 8) + char(m.id & 0xff) +
                                  std::string("\x00", 1) + char(d[2 + len]);
                write(conn, ack.data(), ack.size(), NETCONN_COPY);
                return true;
            }
            case MQTT_CMD_PUBLISH:
                // quiet mutes the log alone; the acknowledgements below still go out.
                if (!quiet) add("PUBLISH " + str(m.topic) + " qos=" + std::to_string(m.qos) + " " + str(m.data));
                if (m.qos == 1) mg_mqtt_encode_ack(&io, MQTT_CMD_PUBACK, m.id);
                if (m.qos == 2) mg_mqtt_encode_ack(&io, MQTT_CMD_PUBREC, m.id);
                break;
            case MQTT_CMD_PUBREL: mg_mqtt_encode_ack(&io, MQTT_CMD_PUBCOMP, m.id); break;
            case MQTT_CMD_PUBREC:
                // The device's own QoS 2 publish stops here until the test sends the PUBREL with
                // send(), which lets a test hold the handshake halfway.
                if (releases_by_test) {
                    add("PUBREC " + std::to_string(m.id));
                } else {
                    mg_mqtt_encode_ack(&io, MQTT_CMD_PUBREL, m.id);
                }
                break;
            case MQTT_CMD_PUBCOMP:
                if (releases_by_test) add("PUBCOMP " + std::to_string(m.id));
                break;
            case MQTT_CMD_PUBACK: break;
            case MQTT_CMD_PINGREQ:
                pings++;
                ping_ticks.push_back(kelo_get_tick());
                mg_mqtt_encode_empty(&io, MQTT_CMD_PINGRESP);
                break;
            case MQTT_CMD_DISCONNECT: add("DISCONNECT " + std::to_string(m.ack)); return false;
            default: add("CMD " + std::to_string(m.cmd)); break;
        }
        // Packets that need no answer, such as a PUBACK or a QoS 0 PUBLISH, leave the buffer
        // empty.
        if (io.len) write(conn, io.buf, io.len, NETCONN_COPY);
        mg_iobuf_free(&io);
        return true;
    }

    // Serves one connection until the device leaves, drop is set or the broker stops. Each turn
    // looks at drop first, then sends the queue, then reads, so both work even while stalled.
    void serve(netconn* conn) {
        netconn_set_nonblocking(conn, 1);
        std::string in;
        bool open = true;
        while (open && !stop_) {
            if (drop.exchange(false)) {
                drop_tick = kelo_get_tick();
                // Leaves without an MQTT DISCONNECT, so the device sees only the TCP connection
                // end.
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
            // Every other error ends the connection, the device's own close included.
            if (err != ERR_OK) break;
            void* data;
            u16_t length;
            // A netbuf can be a chain of pieces; netbuf_next returns a negative value after the
            // last.
            do {
                netbuf_data(buf, &data, &length);
                in.append(static_cast<char*>(data), length);
            } while (netbuf_next(buf) >= 0);
            netbuf_delete(buf);
            mg_mqtt_message m;
            // TCP keeps no packet borders, so one receive may bring several packets or part of
            // one. Given C0 00 C0, the first two bytes are handled as a PINGREQ and the last waits
            // in the buffer for the rest.
            while (open && mg_mqtt_parse(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &m) == MQTT_OK) {
                size_t used = m.dgram.len;
                open = handle(conn, m);
                // Erased only after handle(), because the message's strings point into this
                // buffer.
                in.erase(0, used);
            }
        }
        add("CLOSE");
    }

    // The network calls of this thread lie between its init and deinit. serve() returns only when
    // a connection has ended, so another client waits to be accepted until then.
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

// The service on a thread of application "mqtt", polled until the test ends.
class Service {
public:
    // Returns once the thread has published its Mqtt, so mqtt() is not null for the tests.
    Service() {
        thread_ = kelo_thread_alloc_ex("MqttSrv", 8192, main, this);
        kelo_thread_set_appid(thread_, "mqtt");
        kelo_thread_start(thread_);
        while (!mqtt_) kelo_delay_ms(10);
    }
    ~Service() {
        stop_ = true;
        // Sent for its side effect: the message wakes the poll, so the loop sees stop_ without
        // waiting out MQTT_POLL_MS.
        wifi(WifiStateDisconnected);
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
    }
    Mqtt* mqtt() { return mqtt_; }
    // What the Wi-Fi service's subscriber posts.
    void wifi(WifiState state) {
        MqttApiMessage message = {};
        message.type = MqttApiMessageTypeWifiState;
        message.data.wifi_state.state = uint8_t(state);
        Mqtt* mqtt = mqtt_;
        // mg_wakeup is Mongoose's way into a manager from another thread; it passes on the
        // message's bytes, so a local will do.
        mg_wakeup(&mqtt->mgr, mqtt->api_connection_id, &message, sizeof(message));
    }
    // Runs work on the service thread between two polls (a status request nobody waits for wakes the
    // poll) and returns once it has run.
    void run_on_thread(const std::function<void(Mqtt*)>& work) {
        // Set before the wake-up, so the poll that it ends finds the work. Only the pointer is
        // stored, which is enough because this call waits until the work has run. There is one
        // slot, so calls must not overlap.
        work_ = &work;
        MqttApiMessage message = {};
        message.type = MqttApiMessageTypeGetStatus;
        // A member rather than a local: the loop may pick up the work after an earlier poll, and
        // the status is then written after this call has returned.
        message.data.get_status.status = &woken_status_;
        Mqtt* mqtt = mqtt_;
        mg_wakeup(&mqtt->mgr, mqtt->api_connection_id, &message, sizeof(message));
        while (work_) kelo_delay_ms(1);
    }

private:
    static int32_t main(void* context) {
        Service* s = static_cast<Service*>(context);
        Mqtt* mqtt = mqtt_alloc();
        s->mqtt_ = mqtt;
        while (!s->stop_) {
            mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
            // Runs after the poll has returned, outside Mongoose's event handlers, so the work can
            // use the Mqtt without a lock.
            if (const std::function<void(Mqtt*)>* work = s->work_) {
                (*work)(mqtt);
                // Lets the caller go on, and its function may be gone from then on, so this comes
                // last.
                s->work_ = nullptr;
            }
        }
        mqtt_connection_close(mqtt, false);
        // Closing needs further polls to take effect. At most 20 of up to 10 ms each are given, so
        // a connection that will not close cannot hang the test.
        for (int i = 0; i < 20 && mqtt->conn; i++) mg_mgr_poll(&mqtt->mgr, 10);
        network_deinit_current_thread(nullptr);
        return 0;
    }
    KeloThread* thread_;
    std::atomic<Mqtt*> mqtt_{nullptr};
    std::atomic<bool> stop_{false};
    std::atomic<const std::function<void(Mqtt*)>*> work_{nullptr};
    MqttStatus woken_status_ = MqttStatusError;
};

// Checks every 20 ms, and once more after the last delay: with ms at 40, at 0, 20 and 40. Only the
// delays count towards the limit, not the time done() takes.
inline bool wait_for(const std::function<bool()>& done, uint32_t ms = 20000) {
    for (uint32_t waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        kelo_delay_ms(20);
    }
    return done();
}

inline void prepare_card(Storage* storage, const std::string& url, bool ca_bundle = true) {
    // Parents come before their children, as each call makes one directory.
    for (const char* dir : {"/ext/apps_data", "/ext/apps_data/mqtt", "/ext/apps_assets", "/ext/apps_assets/ca"}) {
        storage_simply_mkdir(storage, dir);
    }
    // The url is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    settings_fixture::write(storage, "/ext/apps_data/mqtt/settings.json",
                            R"({"version": 1, "values": {"profile": "custom", "custom_url": ")" + url + "\"}}");
    if (ca_bundle) settings_fixture::write(storage, MQTT_CA_BUNDLE_PATH, "# test bundle\n");
}

const std::string kUrl = "mqtt://127.0.0.1:1883";

// Nothing is put between the serial and rest, so rest brings its own slash: serial X and "/a" give
// "devices/X/a".
inline std::string device_topic(Mqtt* mqtt, const std::string& rest) {
    return std::string(kSerial) + kelo_string_get_cstr(mqtt->device_serial) + rest;
}

}  // namespace broker_peer
