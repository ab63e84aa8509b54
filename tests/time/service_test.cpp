// The time service on its thread with the Wi-Fi service, the link and the co-processor model, the IP
// stack and the storage service, in virtual time, against an SNTP peer on the stack's loop interface:
// when synchronisations happen, what their answers do to the clock, and "date" and "timezone" through a
// shell on a pipe.
#include <cli_commands.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_event_flag.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_random.h>
#include <kelo_hal_rtc.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <lwip/api.h>
#include <network.h>
#include <settings_fixture.h>
#include <storage_fixture.h>
#include <time_i.h>
#include <vantrel_app_tables.h>
#include <wifi_i.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "cli_session.h"

extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {wifi_srv, "WifiSrv", "wifi", 4096, VantrelInternalApplicationFlagDefault},
    {time_srv, "TimeSrv", "time", 2048, VantrelInternalApplicationFlagDefault},
};
// Has to equal the number of rows above.
extern "C" const size_t VANTREL_SERVICES_COUNT = 2;

namespace {

// run() writes this file before the service starts, and tests read it back to see what the service
// saved.
const char kFile[] = "/ext/apps_data/time/settings.json";
// 2030-06-01T12:00:00.250Z
const uint64_t kAnswerUnix = 1906545600ULL;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Simulated time from the kernel's ticks. All the intervals below are measured on this clock, so
// hours pass without real waiting.
double seconds_now() { return static_cast<double>(kelo_get_tick()) / kelo_kernel_get_tick_frequency(); }

// An SNTP server on 127.0.0.1 of the stack, a firmware thread with a UDP netconn.
class SntpPeer {
public:
    // Every mode but Answer spoils one thing: no reply at all, stratum 0, a changed originate
    // timestamp, or a reply sent from a different port.
    enum class Mode { Answer, Silent, Stratum0, WrongOriginate, OtherPort };
    // The test changes these while the peer's thread reads them, hence the atomics.
    std::atomic<Mode> mode{Mode::Answer};
    std::atomic<uint32_t> delay_ms{0};

    SntpPeer() {
        flag_ = kelo_event_flag_alloc();
        thread_ = kelo_thread_alloc_ex("SntpPeer", 4096, main, this);
        // The stack picks the port, so the constructor waits until the thread has published it;
        // url() can then be used at once.
        kelo_thread_start(thread_);
        while (port_ == 0) kelo_delay_ms(1);
    }
    ~SntpPeer() {
        // The thread waits on the flag, so it is stopped and joined before the flag is freed.
        kelo_event_flag_set(flag_, kStop);
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
        kelo_event_flag_free(flag_);
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    size_t requests() const { return count_; }
    // Counted from 0, so the n-th request is at n - 1. There is room for 16 times; later requests
    // overwrite the last one.
    double request_at(size_t i) const { return times_[i]; }
    // Waits up to seconds of simulated time for the n-th request.
    bool wait_requests(size_t n, double seconds) {
        // Looks every 100 ms, so it may return up to that much after the request came; the exact
        // moment is in request_at. A request that has already come counts, and false means the
        // time ran out.
        double end = seconds_now() + seconds;
        while (count_ < n && seconds_now() < end) kelo_delay_ms(100);
        return count_ >= n;
    }

private:
    static constexpr uint32_t kIo = 1, kStop = 2;
    static SntpPeer* self(netconn* nc) { return static_cast<SntpPeer*>(netconn_get_callback_arg(nc)); }
    static void event(netconn* nc, enum netconn_evt evt, u16_t) {
        // The callback does no receiving itself; it wakes the peer's thread. The argument is set
        // after the netconn is made, so an event before that finds no peer and is dropped.
        if (evt == NETCONN_EVT_RCVPLUS && self(nc)) kelo_event_flag_set(self(nc)->flag_, kIo);
    }
    static void put64(uint8_t* at, uint64_t value) {
        // Big-endian as on the wire: the shift goes from 56 for the first byte down to 0 for the
        // last.
        for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }

    void answer(netconn* nc, netconn* other, netbuf* request) {
        uint8_t in[48] = {0};
        // A datagram shorter than the 48 bytes of an SNTP packet is neither counted nor answered.
        if (netbuf_copy(request, in, sizeof(in)) != sizeof(in)) return;
        // The time is stored before the count goes up, so a test that sees n requests also finds
        // the time of the n-th.
        times_[count_ < 16 ? count_.load() : 15] = seconds_now();
        count_++;
        Mode m = mode;
        // The request has been counted by now, so a test can wait for it even though no reply
        // follows.
        if (m == Mode::Silent) return;
        // Holds up this thread, so a request arriving meanwhile waits in the netconn until the
        // delayed reply has gone out.
        if (delay_ms) kelo_delay_ms(delay_ms);
        uint8_t out[48] = {0};
        // Version 4 and mode 4, which is a server's reply: 4 * 8 + 4 = 36, with the leap bits at
        // 0.
        out[0] = (4 << 3) | 4;
        out[1] = m == Mode::Stratum0 ? 0 : 2;
        // The client's transmit timestamp, bytes 40 to 47, goes back as the originate timestamp,
        // bytes 24 to 31. From it a client can tell that the reply belongs to its own request;
        // WrongOriginate flips the lowest bit of it.
        std::memcpy(out + 24, in + 40, 8);
        if (m == Mode::WrongOriginate) out[31] ^= 1;
        // NTP counts from 1900, which is 2208988800 s before the Unix epoch, and keeps the seconds
        // in the upper 32 bits. The lower half is a fraction of 2^32: 0x40000000 is a quarter, so
        // 250 ms.
        uint64_t stamp = ((kAnswerUnix + 2208988800ULL) << 32) | 0x40000000ULL;
        put64(out + 32, stamp);
        put64(out + 40, stamp);
        netbuf* reply = netbuf_new();
        // netbuf_ref points at out without copying it, so out has to stay in scope until the send
        // has returned.
        netbuf_ref(reply, out, sizeof(out));
        // For OtherPort the packet itself is correct; its source port is the one thing wrong with
        // it.
        netconn_sendto(m == Mode::OtherPort ? other : nc, reply, netbuf_fromaddr(request), netbuf_fromport(request));
        netbuf_delete(reply);
    }

    static int32_t main(void* context) {
        SntpPeer* peer = static_cast<SntpPeer*>(context);
        Network* network = static_cast<Network*>(kelo_record_open(RECORD_NETWORK));
        network_init_current_thread(network);
        netconn* nc = netconn_new_with_callback(NETCONN_UDP, event);
        netconn* other = netconn_new(NETCONN_UDP);
        netconn_set_callback_arg(nc, peer);
        // Nonblocking, so the receive loop below ends when the queue is empty and the thread goes
        // back to its flags, where it can also see kStop.
        netconn_set_nonblocking(nc, 1);
        ip_addr_t loopback;
        IP_ADDR4(&loopback, 127, 0, 0, 1);
        // Port 0 lets the stack choose a free one, which netconn_getaddr then reads back.
        netconn_bind(nc, &loopback, 0);
        netconn_bind(other, &loopback, 0);
        ip_addr_t addr;
        u16_t port = 0;
        netconn_getaddr(nc, &addr, &port, 1);
        // Ends the wait in the constructor, so it comes after the socket has been bound.
        peer->port_ = port;
        for (;;) {
            uint32_t bits = kelo_event_flag_wait(peer->flag_, kIo | kStop, KeloFlagWaitAny, KeloWaitForever);
            if (bits & kStop) break;
            netbuf* request = nullptr;
            // Several datagrams can arrive behind a single kIo, so everything queued is taken
            // before the next wait.
            while (netconn_recv(nc, &request) == ERR_OK) {
                peer->answer(nc, other, request);
                netbuf_delete(request);
            }
        }
        netconn_delete(other);
        netconn_delete(nc);
        network_deinit_current_thread(network);
        kelo_record_close(RECORD_NETWORK);
        return 0;
    }

    KeloEventFlag* flag_ = nullptr;
    KeloThread* thread_ = nullptr;
    std::atomic<uint16_t> port_{0};
    std::atomic<size_t> count_{0};
    double times_[16] = {};
};

int32_t wifi_main(void*) {
    // run() gets this same object back through the record, so the tests call the Wi-Fi functions
    // on the instance whose loop runs here.
    Wifi* wifi = wifi_alloc("Desk 7");
    kelo_record_create(RECORD_WIFI, wifi);
    kelo_event_loop_run(wifi->event_loop);
    return 0;
}

struct World {
    Storage* storage;
    Wifi* wifi;
    SntpPeer* peer;
    double started;  // when the time service started
};

// The model with testnet, the link, the stack, Wi-Fi Disconnected after Init, the peer, and the time
// service started over a settings file with the peer as its server and the given extra values.
void run(const std::string& values, const std::function<void(World&)>& body, const std::string& server = "") {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/time");
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        kelo_hal_random_init();
        coproc::Config config;
        // connect() uses the same network name and passphrase; the two have to be changed
        // together.
        config.wifi_aps = {{"testnet", "wpa2", "s3cret-pass", -48, 11}};
        coproc::attach(config);
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        network_on_system_start();
        KeloThread* wifi_thread = kelo_thread_alloc_service("WifiSrv", 4096, wifi_main, nullptr);
        kelo_thread_set_appid(wifi_thread, "wifi");
        kelo_thread_start(wifi_thread);
        Wifi* wifi = static_cast<Wifi*>(kelo_record_open(RECORD_WIFI));
        // Waits up to 5000 steps of 1 ms of simulated time for the Wi-Fi service to leave its
        // start-up state.
        for (int i = 0; i < 5000; i++) {
            WifiInfo info;
            wifi_get_info(wifi, &info);
            if (info.state == WifiStateDisconnected) break;
            kelo_delay_ms(1);
        }
        {
            // Made before the settings file, which needs its port. The inner scope ends the peer's
            // thread before the co-processor model is detached.
            SntpPeer peer;
            // values is pasted in as further JSON members, so it must be a list without a leading
            // comma: "boot_delay": 60 lands right after server_address. A server given by the test
            // replaces the peer's address.
            std::string file = R"({"version": 1, "values": {"server_address": ")" +
                               (server.empty() ? peer.url() : server) + "\"" + (values.empty() ? "" : ", " + values) +
                               "}}";
            settings_fixture::write(storage, kFile, file);
            // The start time is taken just before the service's thread starts, so that the boot
            // delay can be measured from it.
            World world{storage, wifi, &peer, seconds_now()};
            KeloThread* service = kelo_thread_alloc_service("TimeSrv", 2048, time_srv, nullptr);
            kelo_thread_set_appid(service, "time");
            kelo_thread_start(service);
            kelo_record_open(RECORD_TIME);
            body(world);
        }
        coproc::detach();
    });
}

Time* time_record() { return static_cast<Time*>(kelo_record_open(RECORD_TIME)); }

void connect(Wifi* wifi) {
    WifiCredentials c{};
    std::strcpy(c.ssid, "testnet");
    std::strcpy(c.passphrase, "s3cret-pass");
    c.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig ip{};
    // A fixed address, so connecting does not depend on a DHCP server.
    ip.mgmt = WifiIpManagementStatic;
    ip.ip4.address = {{10, 0, 2, 15}};
    ip.ip4.mask = {{255, 255, 255, 0}};
    ip.ip4.gateway = {{10, 0, 2, 2}};
    ASSERT_EQ(wifi_connect(wifi, &c, &ip), WifiStatusOk);
}

std::string utc_now() {
    DateTimeMs now = kelo_hal_rtc_get_datetime();
    char text[32];
    // Cut to the minute, so that the few seconds a test spends do not change the text.
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u", now.dt.year, now.dt.month, now.dt.dayofmonth,
                  now.dt.hour, now.dt.minute);
    return text;
}

TEST(TimeService, BootDelayThenBackgroundAfterSuccessAndRetryAfterFailures) {
    run("", [](World& w) {
        Time* time = time_record();
        ASSERT_TRUE(w.peer->wait_requests(1, 320));
        // The settings file names no boot delay, so this is the service's default of 300 s.
        EXPECT_NEAR(w.peer->request_at(0) - w.started, 300, 1.5);
        kelo_delay_ms(500);
        std::string log = storage_fixture::log_take();
        EXPECT_TRUE(contains(log, "Service starting...")) << log;
        EXPECT_TRUE(contains(log, "Exact UTC time: 2030-06-01 12:00:00.250")) << log;
        EXPECT_TRUE(contains(log, "RTC time adjusted by +")) << log;
        EXPECT_EQ(utc_now(), "2030-06-01 12:00");
        EXPECT_EQ(time_get_status(time), TimeStatusInSync);
        // The answer says 12:00:00.250, and the polling and the half second of waiting add about
        // 0.6 s at most, so the clock is still in the same second.
        EXPECT_EQ(time_get_timestamp_ms(nullptr) / 1000, static_cast<time_t>(kAnswerUnix));

        // The next comes 10800 s after the success; a kiss-o'-death leaves the clock where it was.
        w.peer->mode = SntpPeer::Mode::Stratum0;
        ASSERT_TRUE(w.peer->wait_requests(2, 10900));
        EXPECT_NEAR(w.peer->request_at(1) - w.peer->request_at(0), 10800, 1.5);
        kelo_delay_ms(500);
        log = storage_fixture::log_take();
        EXPECT_TRUE(contains(log, "TIME error: invalid SNTP answer")) << log;
        EXPECT_TRUE(contains(log, "SNTP time update failed")) << log;
        EXPECT_FALSE(contains(log, "Exact UTC time")) << log;
        // The clock has run on by itself since the first answer: 12:00 plus 10800 s is 15:00.
        EXPECT_EQ(utc_now(), "2030-06-01 15:00");
        EXPECT_EQ(time_get_status(time), TimeStatusRetry);

        // 600 s after that failure; a silent server is given up after 30 s, and 600 s later again.
        w.peer->mode = SntpPeer::Mode::Silent;
        ASSERT_TRUE(w.peer->wait_requests(3, 700));
        EXPECT_NEAR(w.peer->request_at(2) - w.peer->request_at(1), 600, 1.5);
        // 29 s is still inside the limit of 30 s, and the 1.5 s after it go past the limit, so the
        // two checks enclose the moment of giving up.
        kelo_delay_ms(29000);
        EXPECT_FALSE(contains(storage_fixture::log_take(), "SNTP time update timeout"));
        kelo_delay_ms(1500);
        log = storage_fixture::log_take();
        EXPECT_TRUE(contains(log, "SNTP time update timeout")) << log;
        EXPECT_TRUE(contains(log, "SNTP time update failed")) << log;
        w.peer->mode = SntpPeer::Mode::Answer;
        ASSERT_TRUE(w.peer->wait_requests(4, 700));
        // The retry interval starts when the silent request is given up: 30 s + 600 s.
        EXPECT_NEAR(w.peer->request_at(3) - w.peer->request_at(2), 630, 1.5);
        kelo_delay_ms(500);
        EXPECT_EQ(time_get_status(time), TimeStatusInSync);
    });
}

TEST(TimeService, WifiConnectFirstSynchronisesAndTwoQuickConnectsGiveOne) {
    run("", [](World& w) {
        w.peer->delay_ms = 3000;  // the first synchronisation still runs at the second connect
        kelo_delay_ms(5000);
        double before = seconds_now();
        connect(w.wifi);
        ASSERT_EQ(wifi_disconnect(w.wifi), WifiStatusOk);
        connect(w.wifi);
        // Both connects have to be over in less than the 3 s the peer holds back its answer;
        // otherwise the second would not meet a running synchronisation.
        EXPECT_LT(seconds_now() - before, 2.5);
        kelo_delay_ms(10000);
        EXPECT_EQ(w.peer->requests(), 1u);
        // The request comes right at the connect, about 5 s after the start and long before the
        // boot delay is over.
        EXPECT_NEAR(w.peer->request_at(0) - before, 0, 1);
        EXPECT_EQ(time_get_status(time_record()), TimeStatusInSync);
        // The boot timer gave way to the background interval.
        kelo_delay_ms(static_cast<uint32_t>((w.started + 320 - seconds_now()) * 1000));
        EXPECT_EQ(w.peer->requests(), 1u);
    });
}

TEST(TimeService, DisabledOnlyConnectsSynchroniseAndEnablingSynchronisesAtOnce) {
    run(R"("is_enabled": false, "background_sync_interval": 7200)", [](World& w) {
        Time* time = time_record();
        // Longer than the default boot delay of 300 s, so a boot timer running in spite of the
        // setting would show as a request.
        kelo_delay_ms(310000);
        EXPECT_EQ(w.peer->requests(), 0u);

        // A connect synchronises; an answer from another port is refused, and the status stays Boot.
        w.peer->mode = SntpPeer::Mode::OtherPort;
        connect(w.wifi);
        ASSERT_TRUE(w.peer->wait_requests(1, 2));
        kelo_delay_ms(1000);
        std::string log = storage_fixture::log_take();
        EXPECT_TRUE(contains(log, "TIME error: invalid SNTP answer")) << log;
        EXPECT_FALSE(kelo_hal_rtc_is_set_since_boot());
        EXPECT_EQ(time_get_status(time), TimeStatusBoot);

        // An answer to another request is refused too.
        w.peer->mode = SntpPeer::Mode::WrongOriginate;
        // Disconnected first, so that the next connect is a new one and sets off another request.
        ASSERT_EQ(wifi_disconnect(w.wifi), WifiStatusOk);
        connect(w.wifi);
        ASSERT_TRUE(w.peer->wait_requests(2, 2));
        kelo_delay_ms(1000);
        EXPECT_TRUE(contains(storage_fixture::log_take(), "TIME error: invalid SNTP answer"));
        EXPECT_FALSE(kelo_hal_rtc_is_set_since_boot());

        w.peer->mode = SntpPeer::Mode::Answer;
        TimeSettings settings;
        // Starts from the current settings, so that is_enabled is the one value that changes.
        time_get_settings(time, &settings);
        settings.is_enabled = true;
        double set_at = seconds_now();
        ASSERT_TRUE(time_set_settings(time, &settings));
        ASSERT_TRUE(w.peer->wait_requests(3, 2));
        EXPECT_NEAR(w.peer->request_at(2) - set_at, 0, 0.5);
        kelo_delay_ms(500);
        EXPECT_TRUE(kelo_hal_rtc_is_set_since_boot());
        EXPECT_EQ(time_get_status(time), TimeStatusInSync);
        // A missing file becomes an empty string, which fails the check below instead of throwing.
        std::string file = settings_fixture::read(w.storage, kFile).value_or("");
        EXPECT_TRUE(contains(file, "\"is_enabled\":\ttrue")) << file;

        // Turned off again: the background timer (7200 s) stops.
        settings.is_enabled = false;
        ASSERT_TRUE(time_set_settings(time, &settings));
        // 100 s more than the interval, so a timer still running would have made a fourth request.
        kelo_delay_ms(7300000);
        EXPECT_EQ(w.peer->requests(), 3u);
    });
}

// The stack has no DNS server, so the default name does not resolve; a URL of another scheme is refused
// before anything is sent. Both fail at once and are retried.
void expect_failure(const std::string& server, const std::string& error) {
    run(R"("boot_delay": 60)",
        [&](World& w) {
            Time* time = time_record();
            // Just past the boot delay of 60 s, and far from the first retry, so the log holds a
            // single attempt.
            kelo_delay_ms(61000);
            std::string log = storage_fixture::log_take();
            EXPECT_TRUE(contains(log, error)) << log;
            EXPECT_TRUE(contains(log, "SNTP time update failed")) << log;
            EXPECT_EQ(time_get_status(time), TimeStatusRetry);
            // The peer is up but not named in the settings, so nothing may reach it.
            EXPECT_EQ(w.peer->requests(), 0u);
        },
        server);
}

TEST(TimeService, ANameThatDoesNotResolveFails) {
    // The message names the host alone, without the scheme and the port.
    expect_failure("udp://time.vantrel.test:123", "TIME error: Failed to resolve time.vantrel.test");
}

TEST(TimeService, AServerOfAnotherSchemeFails) {
    // Address and port are well formed, so the scheme is what gets the URL refused.
    expect_failure("http://127.0.0.1:123", "TIME error: invalid server address");
}

// Its address serves as the content of the "loader" record below; the number itself is not used.
int g_loader = 0;

TEST(TimeCommands, DateAndTimezoneThroughAShell) {
    // Synchronisation is off, so that no answer moves the clock the commands are setting.
    run(R"("is_enabled": false)", [](World& w) {
        if (!kelo_record_exists("loader")) kelo_record_create("loader", &g_loader);
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "date", CliCommandFlagParallelSafe, cli_command_rtc_date, nullptr);
        cli_registry_add_command(registry, "timezone", CliCommandFlagParallelSafe, cli_command_rtc_timezone, nullptr);
        const std::string prompt = "\r\n>: ";
        cli_session::Session s(registry);
        s.read_until(">: ");
        // The shell echoes the typed line, then prints its output and a new prompt. Everything
        // through the first line break is cut off, and so is the prompt at the end:
        // "date\r\nX\r\n>: " gives "X".
        auto run_command = [&](const std::string& line) {
            s.type(line + "\r");
            std::string out = s.read_until(prompt);
            size_t echo = out.find("\r\n");
            out = echo == std::string::npos ? out : out.substr(echo + 2);
            return out.substr(0, out.size() - prompt.size());
        };
        // 14:00 at two hours ahead of UTC is 12:00 UTC. The reply shows UTC because the zone is
        // still Universal.
        EXPECT_EQ(run_command("date 2030-06-01T14:00:00+02:00"), "New datetime is: 2030-06-01T12:00:00+00:00");
        EXPECT_EQ(utc_now(), "2030-06-01 12:00");
        // The last digit of the seconds is left out, so up to 9 s may pass between setting and
        // reading.
        EXPECT_TRUE(contains(run_command("date"), "2030-06-01T12:00:0"));
        EXPECT_EQ(run_command("date 2030-13-01T00:00:00Z"), "Invalid datetime format, use ISO 8601 timestamp");
        EXPECT_EQ(run_command("date yesterday"), "Invalid datetime format, use ISO 8601 timestamp");
        EXPECT_EQ(run_command("date 2150-01-01T00:00:00Z"), "Invalid datetime format, use ISO 8601 timestamp");
        // None of the three refused inputs, a month 13, a word and a year out of range, has moved
        // the clock.
        EXPECT_EQ(utc_now(), "2030-06-01 12:00");

        EXPECT_EQ(run_command("timezone"), "Universal");
        EXPECT_EQ(run_command("timezone Europe/Berlin"), "Timezone set OK, new timezone: Europe/Berlin");
        EXPECT_EQ(run_command("timezone"), "Europe/Berlin");
        // The instant is the same as before; Berlin has summer time in June, two hours ahead of
        // UTC, so 12:00 shows as 14:00.
        EXPECT_TRUE(contains(run_command("date"), "2030-06-01T14:00:0"));
        EXPECT_TRUE(contains(settings_fixture::read(w.storage, kFile).value_or(""), "Europe/Berlin"));
        std::string unknown = run_command("timezone Mars/Olympus");
        // rfind from position 0 tests whether the text starts with this message.
        EXPECT_EQ(unknown.rfind("Invalid timezone. Possible values:\n", 0), 0u) << unknown;
        // The line breaks on both sides make sure the name stands on a line of its own in the
        // list.
        EXPECT_TRUE(contains(unknown, "\nEurope/Berlin\n")) << unknown;
        EXPECT_TRUE(contains(unknown, "\nUniversal\n")) << unknown;
        // The refused name has left the zone as it was.
        EXPECT_EQ(run_command("timezone"), "Europe/Berlin");
        // The shell uses the registry, so it is ended and joined before the registry is freed.
        s.type("exit\r");
        s.join();
        cli_registry_free(registry);
    });
}

}  // namespace
