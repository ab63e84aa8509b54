// The command line over TCP in virtual time: the IP stack, the storage service over a card image, the
// main commands (and optionally the link with the co-processor model) in one process, and peers on the
// stack's own interfaces: the loop interface (127.0.0.1) and test interfaces "WL" (192.168.7.1 to
// 192.168.7.kWifiAddresses, one address each) that stand in for a network the device is reached over. A
// peer sending to an interface's own address is looped back by the stack on that interface, so no frame
// leaves the process.
#include <api_key_budget.h>
#include <cli.h>
#include <cli_commands.h>
#include <cli_intercom.h>
#include <cli_socket.h>
#include <cli_socket_access.h>
#include <coproc_host.h>
#include <http_api_root.h>
#include <intercom.h>
#include <json_config.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_random.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <memmgr.h>
#include <network.h>
#include <power.h>
#include <sl_info.h>
#include <storage_cli.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ble.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "memory_connection.h"
#include "storage_fixture.h"

// The command set links the updater, which asks the power service about the charge and USB: stand-ins
// keep the power service out, as the storage fixture plays its record.
extern "C" void power_reboot(Power*, PowerRebootMode) {}
extern "C" void power_get_info(Power*, PowerInfo* info) { *info = PowerInfo{}; }
extern "C" bool power_is_usb_connected(Power*) { return false; }
// Its factory reset's BLE step, for the same reason (no BLE service runs here).
extern "C" bool ble_forget(Ble*) { return false; }

// tcp_write of the device's side of port 23 fails (out of memory, as the stack says when its queue is
// full) on the calls whose numbers are in g_fail_calls, counted from when they were set.
static std::set<int> g_fail_calls;
static int g_device_writes = 0;
extern "C" err_t __real_tcp_write(struct tcp_pcb* pcb, const void* data, u16_t len, u8_t flags);
extern "C" err_t __wrap_tcp_write(struct tcp_pcb* pcb, const void* data, u16_t len, u8_t flags) {
    if (pcb->local_port == CLI_SOCKET_PORT && !g_fail_calls.empty()) {
        if (g_fail_calls.count(++g_device_writes)) return ERR_MEM;
    }
    return __real_tcp_write(pcb, data, len, flags);
}

// Every comparison of an answer with the access key, by either service.
static std::atomic<int> g_keys_compared{0};
extern "C" bool __real_api_access_key_matches(const char* stored, const char* answer, size_t length);
extern "C" bool __wrap_api_access_key_matches(const char* stored, const char* answer, size_t length) {
    g_keys_compared++;
    return __real_api_access_key_matches(stored, answer, length);
}

namespace {

const std::string kPrompt = "\r\n>: ";
int g_loader = 0;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The log without its colour codes.
std::string plain(const std::string& log) {
    std::string out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\x1b') {
            size_t end = log.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += log[i];
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

int32_t run_hook(void* context) {
    reinterpret_cast<void (*)()>(context)();
    return 0;
}

void start_hook(void (*hook)(), uint32_t stack) {
    KeloThread* thread = kelo_thread_alloc_ex("Hook thread", stack, run_hook, reinterpret_cast<void*>(hook));
    kelo_thread_start(thread);
}

// The test interfaces: packets to their own address come back on them; anything else is dropped.
constexpr int kWifiAddresses = 17;
netif g_wifi[kWifiAddresses];
err_t wifi_output(netif*, pbuf*, const ip4_addr_t*) { return ERR_OK; }
err_t wifi_init(netif* nif) {
    nif->name[0] = 'W';
    nif->name[1] = 'L';
    nif->output = wifi_output;
    nif->mtu = 1500;
    nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

// "192.168.7.n" of a Wi-Fi peer, n from 1.
std::string wifi_address(int n) { return "192.168.7." + std::to_string(n); }

void add_wifi_interfaces() {
    LOCK_TCPIP_CORE();
    for (int n = 1; n <= kWifiAddresses; n++) {
        ip4_addr_t address, mask, gateway;
        IP4_ADDR(&address, 192, 168, 7, n);
        IP4_ADDR(&mask, 255, 255, 255, 255);  // so each address is reached over its own interface
        IP4_ADDR(&gateway, 0, 0, 0, 0);
        netif_add(&g_wifi[n - 1], &address, &mask, &gateway, nullptr, wifi_init, tcpip_input);
        netif_set_up(&g_wifi[n - 1]);
        netif_set_link_up(&g_wifi[n - 1]);
    }
    UNLOCK_TCPIP_CORE();
}

CliRegistry* make_registry() {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "sl_cli", CliCommandFlag(CliCommandFlagParallelSafe | CliCommandFlagExclusive),
                             cli_command_sl_cli, nullptr);
    cli_registry_add_command_ex(r, "storage", CliCommandFlagDefault, storage_command, nullptr, 2048);
    cli_registry_add_command_ex(r, "log", CliCommandFlagDefault, cli_command_log, nullptr, 2048);
    cli_registry_add_command_ex(r, "echo", CliCommandFlagDefault, cli_command_echo, nullptr, 2048);
    cli_registry_add_command_ex(r, "free", CliCommandFlagDefault, cli_command_free, nullptr, 2048);
    cli_registry_add_command_ex(r, "netstat", CliCommandFlagDefault, netstat_cli_command, nullptr, 2048);
    return r;
}

struct World {
    bool link = false;
};

// Storage, "loader", "cli", optionally the link, then the stack and the command line over TCP as the
// start-up hooks run them. False when the test ran in a child process instead.
bool run(const World& world, const storage_fixture::Card& card, const std::function<void()>& body) {
    return storage_fixture::run(card, [&](Storage*) {
        kelo_hal_random_init();
        kelo_record_create("loader", &g_loader);
        kelo_record_create(RECORD_CLI, make_registry());
        if (world.link) {
            kelo_hal_serial_control_init();
            kelo_hal_interrupt_init();
            coproc::attach(coproc::Config{});
            kelo_thread_start(kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
            kelo_thread_start(kelo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
            start_hook(sl_info_on_system_start, 1024);
            kelo_record_open(CLI_INTERCOM_RECORD);
            kelo_record_close(CLI_INTERCOM_RECORD);
        }
        start_hook(network_on_system_start, 512);
        start_hook(cli_socket_on_system_start, 1024);
        kelo_record_open(RECORD_NETWORK);
        network_init_current_thread(nullptr);
        add_wifi_interfaces();
        for (int i = 0; i < 1000 && !contains(plain(storage_fixture::log_take()), "[CliSocketServer] Started"); i++) {
            kelo_delay_ms(1);
        }
        body();
        network_deinit_current_thread(nullptr);
        kelo_record_close(RECORD_NETWORK);
    });
}

// A client of port 23 on the stack's raw interface; its callbacks run in the stack's thread, and
// everything it shares with the test thread is touched under the core lock.
class Peer {
public:
    explicit Peer(const std::string& address = "127.0.0.1") {
        ip_addr_t ip;
        ipaddr_aton(address.c_str(), &ip);
        LOCK_TCPIP_CORE();
        pcb_ = tcp_new();
        tcp_arg(pcb_, this);
        tcp_recv(pcb_, on_recv);
        tcp_err(pcb_, on_error);
        tcp_connect(pcb_, &ip, CLI_SOCKET_PORT, on_connected);
        UNLOCK_TCPIP_CORE();
        for (int i = 0; i < 2000 && !connected() && !closed(); i++) kelo_delay_ms(1);
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() {
        return locked([&] { return connected_; });
    }
    // The device closed (or reset) the connection.
    bool closed() {
        return locked([&] { return closed_; });
    }
    uint16_t port() {
        return locked([&] { return pcb_ ? pcb_->local_port : uint16_t(0); });
    }
    // The device's initial sequence number for this connection.
    uint32_t device_isn() {
        return locked([&] { return device_isn_; });
    }

    void write(const std::string& bytes) {
        size_t sent = 0;
        for (int idle = 0; sent < bytes.size() && idle < 30000;) {
            size_t n = locked([&]() -> size_t {
                if (!pcb_) return 0;
                size_t room = std::min<size_t>(tcp_sndbuf(pcb_), bytes.size() - sent);
                room = std::min<size_t>(room, 1024);
                if (room == 0 || tcp_write(pcb_, bytes.data() + sent, u16_t(room), TCP_WRITE_FLAG_COPY) != ERR_OK)
                    return 0;
                tcp_output(pcb_);
                return room;
            });
            sent += n;
            if (n == 0) {
                idle++;
                kelo_delay_ms(1);
            }
        }
        EXPECT_EQ(sent, bytes.size());
    }

    // What came up to and including text (the rest stays), or all of it after timeout_ms.
    std::string read_until(const std::string& text, uint32_t timeout_ms = 5000) {
        uint32_t start = kelo_get_tick();
        for (;;) {
            std::string out = locked([&] {
                size_t at = in_.find(text);
                if (at == std::string::npos) return std::string();
                std::string part = in_.substr(0, at + text.size());
                in_.erase(0, at + text.size());
                return part;
            });
            if (!out.empty()) return out;
            if (kelo_get_tick() - start >= timeout_ms || closed()) {
                kelo_delay_ms(1);
                return locked([&] {
                    std::string part;
                    part.swap(in_);
                    return part;
                });
            }
            kelo_delay_ms(1);
        }
    }
    std::string read_for(uint32_t ms) {
        kelo_delay_ms(ms);
        return locked([&] {
            std::string part;
            part.swap(in_);
            return part;
        });
    }

    // A reader that stops: what arrives is kept unacknowledged, so the window closes.
    void stop_reading() {
        locked([&] { reading_ = false; });
    }

    // Ends the peer's input as a client does whose input ran out: the device still sends, and is read.
    void finish() {
        locked([&] {
            if (pcb_) tcp_shutdown(pcb_, 0, 1);
        });
    }
    // Drops the connection with a reset, as a peer that goes away at once.
    void reset() {
        locked([&] {
            if (!pcb_) return;
            tcp_arg(pcb_, nullptr);
            tcp_recv(pcb_, nullptr);
            tcp_err(pcb_, nullptr);
            tcp_abort(pcb_);
            pcb_ = nullptr;
        });
    }

    void close() {
        locked([&] {
            if (!pcb_) return;
            tcp_arg(pcb_, nullptr);
            tcp_recv(pcb_, nullptr);
            tcp_err(pcb_, nullptr);
            if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
            pcb_ = nullptr;
        });
    }

private:
    template <typename F>
    static auto locked(F f) -> decltype(f()) {
        LOCK_TCPIP_CORE();
        struct Unlock {
            ~Unlock() { UNLOCK_TCPIP_CORE(); }
        } unlock;
        return f();
    }
    static err_t on_connected(void* arg, tcp_pcb* pcb, err_t) {
        auto* self = static_cast<Peer*>(arg);
        self->connected_ = true;
        self->device_isn_ = pcb->rcv_nxt - 1;  // the device's SYN took one number
        return ERR_OK;
    }
    static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* self = static_cast<Peer*>(arg);
        if (!p) {
            self->closed_ = true;
            return ERR_OK;
        }
        std::string bytes(p->tot_len, 0);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        self->in_ += bytes;
        if (self->reading_) tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    static void on_error(void* arg, err_t) {
        auto* self = static_cast<Peer*>(arg);
        self->pcb_ = nullptr;
        self->closed_ = true;
    }

    tcp_pcb* pcb_ = nullptr;
    std::string in_;
    bool connected_ = false;
    bool closed_ = false;
    bool reading_ = true;
    uint32_t device_isn_ = 0;
};

// The shell's prompt after the banner.
std::string open_shell(Peer& peer) { return peer.read_until(">: "); }

// As the web server writes it.
void write_access(int mode, const char* key) {
    Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
    storage_simply_mkdir(storage, "/ext/apps_data");
    storage_simply_mkdir(storage, "/ext/apps_data/web_server");
    kelo_record_close(RECORD_STORAGE);
    json_config_write_single_int(API_ACCESS_PATH, "access_mode", mode);
    if (key) json_config_write_single_str(API_ACCESS_PATH, "access_key", key);
}

void remove_access() {
    Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
    storage_simply_remove(storage, API_ACCESS_PATH);
    kelo_record_close(RECORD_STORAGE);
}

bool access_file_exists() {
    Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
    bool exists = storage_common_exists(storage, API_ACCESS_PATH);
    kelo_record_close(RECORD_STORAGE);
    return exists;
}

// Waits until the device has ended the sessions it logged as started so far.
void wait_for_stops(std::string* log, size_t stops) {
    for (int i = 0; i < 5000 && count_of(*log, "[CliSocketClient] Stopped for") < stops; i++) {
        kelo_delay_ms(1);
        *log += plain(storage_fixture::log_take());
    }
}

TEST(CliSocket, BannerPromptHelpNetstatAndExitWithoutLogin) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        kelo_log_set_level(KeloLogLevelDebug);
        Peer peer;
        ASSERT_TRUE(peer.connected());
        std::string banner = open_shell(peer);
        EXPECT_TRUE(contains(banner, "Command Line Interface!\r\n")) << banner;
        EXPECT_TRUE(contains(banner, "Firmware version: ")) << banner;
        EXPECT_TRUE(contains(banner, "\r\n>: ")) << banner;
        EXPECT_FALSE(contains(banner, "Access key")) << banner;
        peer.write("help\r");
        std::string help = peer.read_until(kPrompt);
        for (const char* name : {"echo", "netstat", "storage", "log", "exit"}) {
            EXPECT_TRUE(contains(help, name)) << name << " in " << help;
        }
        peer.write("netstat\r");
        std::string netstat = peer.read_until(kPrompt);
        const std::string client = "127.0.0.1:" + std::to_string(peer.port());
        EXPECT_TRUE(contains(netstat, "*:23 ")) << netstat;
        EXPECT_TRUE(contains(netstat, "LISTEN")) << netstat;
        char line[160];
        snprintf(line, sizeof(line), "%-22s %-22s %s", "127.0.0.1:23", client.c_str(), "ESTABLISHED");
        EXPECT_TRUE(contains(netstat, line)) << netstat;

        peer.write("exit\r");
        peer.read_until("never", 2000);
        EXPECT_TRUE(peer.closed()) << "the device closes the connection";
        std::string log = plain(storage_fixture::log_take());
        wait_for_stops(&log, 1);
        EXPECT_TRUE(contains(log, "[CliSocketServer] Accepted " + client)) << log;
        EXPECT_TRUE(contains(log, "[CliSocketClient] Started for " + client)) << log;
        EXPECT_TRUE(contains(log, "[CliSocketClient] Stopped for " + client)) << log;
        kelo_log_set_level(KeloLogLevelInfo);
    });
}

// Pasted input larger than the pipe waits in TCP and is delivered in order; large output arrives whole.
TEST(CliSocket, FourHundredPastedEchoLinesComeBackWholeAndInOrder) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        Peer peer;
        open_shell(peer);
        std::string paste;
        for (int i = 0; i < 400; i++) {
            char text[64];
            snprintf(text, sizeof(text), "echo line %03d of the paste ..........................\r", i);
            paste += text;
        }
        ASSERT_GE(paste.size(), 20000u);
        peer.write(paste);
        std::string out =
            peer.read_until("line 399 of the paste ..........................\r\n" + kPrompt.substr(2), 120000);
        size_t at = 0;
        for (int i = 0; i < 400; i++) {
            char answer[64];
            snprintf(answer, sizeof(answer), "\r\nline %03d of the paste ..........................\r\n", i);
            size_t next = out.find(answer, at);
            ASSERT_NE(next, std::string::npos) << "line " << i;
            at = next;
        }
    });
}

// A failing tcp_write keeps its chunk: it goes first in the next batch, whether the batch had queued
// chunks before it (the sent confirmation restarts it) or none (the poll retries it).
TEST(CliSocket, AFailingTcpWriteLosesNoByte) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    std::string text;
    for (int i = 0; text.size() < 6000; i++) text += "line " + std::to_string(i) + " of a file read back whole\r\n";
    std::ofstream(card.dir + "/text.txt", std::ios::binary) << text;
    run({}, card, [&] {
        storage_fixture::host("MTOOLS_SKIP_CHECK=1 mcopy -i " + card.image + "@@" + std::to_string(card.ext_offset) +
                              " " + card.dir + "/text.txt ::/text.txt");
        const std::vector<std::set<int>> failures = {{3}, {1}, {3, 4, 5}, {1, 2, 7}};
        for (const std::set<int>& fail : failures) {
            Peer peer;
            open_shell(peer);
            g_device_writes = 0;
            g_fail_calls = fail;
            peer.write("storage read /ext/text.txt\r");
            std::string out = peer.read_until(kPrompt, 10000);
            g_fail_calls.clear();
            EXPECT_TRUE(contains(out, text)) << "failing calls " << *fail.begin() << ": " << out.size() << " bytes";
            EXPECT_GT(g_device_writes, *fail.rbegin());
        }
        EXPECT_TRUE(contains(plain(storage_fixture::log_take()), "tcp_write error"));
    });
}

TEST(CliSocket, AReaderThatStopsDuringLogDebugHoldsNothingAndItsCloseEndsLog) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        Peer peer;
        open_shell(peer);
        peer.write("log debug\r");
        EXPECT_TRUE(contains(peer.read_until("Press CTRL+C to stop...\r\n"), "Current log level: debug"));
        peer.stop_reading();
        plain(storage_fixture::log_take());
        for (int i = 0; i < 2000; i++) {
            kelo_log_print_format(KeloLogLevelDebug, "Test", "busy line %d", i);
            if (i % 100 == 0) kelo_delay_ms(20);
        }
        std::string console = plain(storage_fixture::log_take());
        EXPECT_TRUE(contains(console, "busy line 1999")) << "the console log goes on";
        peer.close();
        std::string log;
        wait_for_stops(&log, 1);
        EXPECT_TRUE(contains(log, "Stopped for")) << log;
        for (int i = 0; i < 1000 && kelo_log_get_level() != KeloLogLevelInfo; i++) kelo_delay_ms(1);
        EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo) << "log ended with the session";
    });
}

TEST(CliSocket, TwoSessionsStartTheCoprocessorShellOnlyOnce) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({.link = true}, card, [&] {
        Peer first, second;
        open_shell(first);
        open_shell(second);
        first.write("sl_cli\r");
        EXPECT_TRUE(contains(first.read_until("Type help for the commands.\r\n"), "Network co-processor shell"));
        second.write("sl_cli\r");
        EXPECT_TRUE(contains(second.read_until(kPrompt), "can only be run once"));
        first.write("exit\r");
        EXPECT_TRUE(contains(first.read_until(kPrompt, 3000), "bye\r\n"));
    });
}

TEST(CliSocket, ConnectDisconnectCyclesLeaveTheHeapUnchanged) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        kelo_log_set_level(KeloLogLevelDebug);
        std::string log;
        auto cycle = [&](size_t n) {
            Peer peer;
            open_shell(peer);
            peer.close();
            wait_for_stops(&log, n);
        };
        cycle(1);            // first use of the stack's and the shell's lazily made parts
        kelo_delay_ms(100);  // the teardown goes on after the last log line
        const size_t before = memmgr_get_free_heap();
        for (size_t i = 2; i <= 201; i++) cycle(i);
        kelo_delay_ms(100);
        EXPECT_EQ(count_of(log, "Stopped for"), 201u);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        kelo_log_set_level(KeloLogLevelInfo);
    });
}

TEST(CliSocket, AccessByModeKeyAndFile) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        const std::string denied = "Access denied\r\n";
        // No file: mode 0, and the file is not made.
        {
            Peer wifi("192.168.7.1");
            EXPECT_EQ(wifi.read_until(denied), denied);
            wifi.read_until("never", 500);
            EXPECT_TRUE(wifi.closed());
            Peer local;
            EXPECT_TRUE(contains(open_shell(local), ">: "));
            EXPECT_FALSE(access_file_exists());
            std::string log = plain(storage_fixture::log_take());
            EXPECT_TRUE(contains(log, "[CliSocketClient] Refused 192.168.7.1:")) << log;
        }
        write_access(1, nullptr);
        {
            Peer wifi("192.168.7.1");
            EXPECT_TRUE(contains(open_shell(wifi), "Command Line Interface!"));
        }
        write_access(2, "1234");
        struct Answer {
            std::string typed;
            bool shell;
        };
        for (const Answer& row :
             {Answer{"1234\r", true}, Answer{"1234\r\n", true}, Answer{"1234\n", true}, Answer{"4321\r", false},
              Answer{"12345\r", false}, Answer{"123\r", false}, Answer{"\r", false}}) {
            Peer wifi("192.168.7.1");
            EXPECT_EQ(wifi.read_until("Access key: "), "Access key: ");
            wifi.write(row.typed);
            if (row.shell) {
                std::string banner = open_shell(wifi);
                EXPECT_TRUE(contains(banner, "Command Line Interface!")) << row.typed;
                EXPECT_FALSE(contains(banner, "1234")) << "the key is not echoed";
                wifi.write("echo in\r");
                EXPECT_TRUE(contains(wifi.read_until(kPrompt), "\r\nin\r\n")) << row.typed;
            } else {
                EXPECT_EQ(wifi.read_until(denied), denied) << row.typed;
                wifi.read_until("never", 500);
                EXPECT_TRUE(wifi.closed()) << row.typed;
            }
        }
        // No answer: refused after 10 s; an answer after that comes too late.
        {
            Peer wifi("192.168.7.1");
            wifi.read_until("Access key: ");
            uint32_t start = kelo_get_tick();
            EXPECT_EQ(wifi.read_until(denied, 20000), denied);
            uint32_t waited = kelo_get_tick() - start;
            EXPECT_GE(waited, uint32_t(CLI_SOCKET_KEY_TIMEOUT_MS) - 50);
            EXPECT_LT(waited, uint32_t(CLI_SOCKET_KEY_TIMEOUT_MS) + 1000);
            wifi.write("1234\r");
            wifi.read_until("never", 500);
            EXPECT_TRUE(wifi.closed());
        }
        // The loop interface never needs the key.
        {
            Peer local;
            std::string banner = open_shell(local);
            EXPECT_FALSE(contains(banner, "Access key")) << banner;
        }
        // Mode 2 with a key that breaks the rule is mode 0; a file that cannot be read is mode 0.
        for (const char* key : {"12a4", "123", "01234567890"}) {
            write_access(2, key);
            Peer wifi("192.168.7.1");
            EXPECT_EQ(wifi.read_until(denied), denied) << key;
        }
        remove_access();
        Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
        ASSERT_TRUE(storage_simply_mkdir(storage, API_ACCESS_PATH));
        kelo_record_close(RECORD_STORAGE);
        {
            Peer wifi("192.168.7.1");
            EXPECT_EQ(wifi.read_until(denied), denied);
        }
        EXPECT_TRUE(contains(plain(storage_fixture::log_take()), "[CliSocketClient] Refused 192.168.7.1:"));
    });
}

TEST(CliSocket, AtMostFourSessionsAndOneInItsKeyPromptCounts) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        write_access(2, "2468");
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 3; i++) {
            peers.push_back(std::make_unique<Peer>());
            open_shell(*peers.back());
        }
        peers.push_back(std::make_unique<Peer>("192.168.7.1"));
        EXPECT_EQ(peers.back()->read_until("Access key: "), "Access key: ");
        plain(storage_fixture::log_take());
        {
            Peer fifth;
            EXPECT_EQ(fifth.read_until("Too many sessions\r\n"), "Too many sessions\r\n");
            fifth.read_until("never", 500);
            EXPECT_TRUE(fifth.closed());
            std::string log = plain(storage_fixture::log_take());
            EXPECT_TRUE(contains(log, "[CliSocketServer] Session limit reached, refusing 127.0.0.1:" +
                                          std::to_string(fifth.port())))
                << log;
        }
        // The session in its prompt goes on as usual.
        peers.back()->write("2468\r");
        EXPECT_TRUE(contains(open_shell(*peers.back()), "Command Line Interface!"));
        // A freed slot is taken again.
        peers[0]->write("exit\r");
        peers[0]->read_until("never", 1000);
        EXPECT_TRUE(peers[0]->closed());
        Peer again;
        EXPECT_TRUE(contains(open_shell(again), "Command Line Interface!"));
        Peer sixth;
        EXPECT_EQ(sixth.read_until("Too many sessions\r\n"), "Too many sessions\r\n");
    });
}

// Every way a connection ends gives its session back, and a client that sends its lines at once and
// ends its input gets their output, as one that types them does.
TEST(CliSocket, EveryWayAConnectionEndsGivesItsSessionBack) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        kelo_log_set_level(KeloLogLevelDebug);
        write_access(2, "2468");
        const std::string denied = "Access denied\r\n";
        auto until_closed = [](Peer& peer) {
            std::string out = peer.read_until("never", 20000);
            EXPECT_TRUE(peer.closed());
            return out;
        };
        struct Ending {
            const char* name;
            std::function<void()> act;
        };
        const Ending endings[] = {
            {"close during set-up", [] { Peer(wifi_address(1)).close(); }},
            {"reset during set-up", [] { Peer(wifi_address(1)).reset(); }},
            {"local close during set-up", [] { Peer().close(); }},
            {"local reset during set-up", [] { Peer().reset(); }},
            {"close in the key prompt",
             [] {
                 Peer peer(wifi_address(1));
                 peer.read_until("Access key: ");
                 peer.close();
             }},
            {"reset in the key prompt",
             [] {
                 Peer peer(wifi_address(1));
                 peer.read_until("Access key: ");
                 peer.reset();
             }},
            {"input ends in the key prompt",
             [&] {
                 Peer peer(wifi_address(1));
                 peer.read_until("Access key: ");
                 peer.finish();
                 EXPECT_EQ(until_closed(peer), denied);
             }},
            {"a refused key",
             [&] {
                 Peer peer(wifi_address(1));
                 peer.read_until("Access key: ");
                 peer.write("1111\r");
                 EXPECT_EQ(until_closed(peer), denied);
             }},
            {"exit",
             [&] {
                 Peer peer;
                 open_shell(peer);
                 peer.write("exit\r");
                 until_closed(peer);
             }},
            {"Ctrl-D",
             [&] {
                 Peer peer;
                 open_shell(peer);
                 peer.write("\x04");
                 until_closed(peer);
             }},
            {"reset in the shell",
             [] {
                 Peer peer;
                 open_shell(peer);
                 peer.reset();
             }},
            {"input ends in the shell",
             [&] {
                 Peer peer;
                 open_shell(peer);
                 peer.finish();
                 until_closed(peer);
             }},
            {"the key, a line and the end at once",
             [&] {
                 Peer peer(wifi_address(2));
                 peer.write("2468\r\necho typed ahead\r\n");
                 peer.finish();
                 EXPECT_TRUE(contains(until_closed(peer), "\r\ntyped ahead\r\n"));
             }},
        };
        std::string log;
        size_t stops = 0;
        for (const Ending& ending : endings) {
            SCOPED_TRACE(ending.name);
            ending.act();
            wait_for_stops(&log, ++stops);
            EXPECT_EQ(count_of(log, "[CliSocketClient] Stopped for"), stops);
        }
        // Twenty clients that send their lines at once, four at a time.
        for (int round = 0; round < 5; round++) {
            std::vector<std::unique_ptr<Peer>> quick;
            for (int i = 0; i < 4; i++) {
                quick.push_back(std::make_unique<Peer>());
                quick.back()->write("help\r\nexit\r\n");
                quick.back()->finish();
            }
            for (auto& peer : quick) {
                std::string out = until_closed(*peer);
                EXPECT_TRUE(contains(out, "netstat") && contains(out, "storage")) << "round " << round << ": " << out;
            }
            stops += quick.size();
            wait_for_stops(&log, stops);
        }
        EXPECT_EQ(count_of(log, "[CliSocketClient] Stopped for"), stops);
        EXPECT_EQ(count_of(log, "[CliSocketServer] Accepted"), stops);
        EXPECT_FALSE(contains(log, "not established")) << log;
        // Every session is free again: all four are had, a fifth is refused.
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < CLI_SOCKET_SESSIONS_MAX; i++) {
            peers.push_back(std::make_unique<Peer>());
            EXPECT_TRUE(contains(open_shell(*peers.back()), "Command Line Interface!")) << i;
        }
        Peer fifth;
        EXPECT_EQ(fifth.read_until("Too many sessions\r\n"), "Too many sessions\r\n");
        kelo_log_set_level(KeloLogLevelInfo);
    });
}

// In key mode an address has one prompt at a time, and Wi-Fi peers never hold the last session.
TEST(CliSocket, KeyPromptsTakeOneSessionPerAddressAndNeverTheLast) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        write_access(2, "2468");
        const std::string busy = "Too many sessions\r\n";
        {
            std::vector<std::unique_ptr<Peer>> same;
            for (int i = 0; i < 4; i++) same.push_back(std::make_unique<Peer>(wifi_address(1)));
            EXPECT_EQ(same[0]->read_until("Access key: "), "Access key: ");
            for (int i = 1; i < 4; i++) {
                EXPECT_EQ(same[i]->read_until(busy), busy) << i;
                same[i]->read_until("never", 1000);
                EXPECT_TRUE(same[i]->closed()) << i;
            }
            Peer second(wifi_address(2));
            EXPECT_EQ(second.read_until("Access key: "), "Access key: ");
            Peer local;
            EXPECT_TRUE(contains(open_shell(local), "Command Line Interface!"));
            // The open prompt goes on as usual.
            same[0]->write("2468\r");
            EXPECT_TRUE(contains(open_shell(*same[0]), "Command Line Interface!"));
        }
        {
            std::vector<std::unique_ptr<Peer>> prompts;
            for (int n = 1; n <= CLI_SOCKET_WIFI_SESSIONS_MAX; n++) {
                prompts.push_back(std::make_unique<Peer>(wifi_address(n)));
                EXPECT_EQ(prompts.back()->read_until("Access key: "), "Access key: ") << n;
            }
            Peer one_more(wifi_address(CLI_SOCKET_WIFI_SESSIONS_MAX + 1));
            EXPECT_EQ(one_more.read_until(busy), busy);
            Peer local;
            EXPECT_TRUE(contains(open_shell(local), "Command Line Interface!"));
        }
    });
}

// The device's initial sequence numbers do not follow from the last one and the stack's tick count.
TEST(CliSocket, InitialSequenceNumbersCannotBeReadOffTheLastOne) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        std::vector<uint32_t> isns;
        for (int i = 0; i < 8; i++) {
            Peer peer;
            ASSERT_TRUE(peer.connected());
            isns.push_back(peer.device_isn());
            open_shell(peer);
        }
        // A counter moves by a few thousand per connection; a keyed hash anywhere in the 32 bits.
        int far = 0;
        for (size_t i = 1; i < isns.size(); i++) {
            int32_t step = static_cast<int32_t>(isns[i] - isns[i - 1]);
            if (step > (1 << 24) || step < -(1 << 24)) far++;
        }
        EXPECT_GT(far, 0) << "every step was small";
    });
}

// The HTTP API's access check, for requests that came in over an interface.
class HttpApi {
public:
    explicit HttpApi(const char* key) {
        ctx_ = static_cast<ApiRootCtx*>(calloc(1, sizeof(ApiRootCtx)));
        ctx_->access_mode = ApiAccessModeKey;
        ctx_->access_key = kelo_string_alloc_set_str(key);
    }
    ~HttpApi() {
        kelo_string_free(ctx_->access_key);
        free(ctx_);
    }
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;
    // True when a PUT of a module route with that key (nullptr: none) gets past the access check.
    bool allowed(const std::string& address, const char* netif, const char* key) {
        ip4_addr_t ip;
        ip4addr_aton(address.c_str(), &ip);
        MemoryConnection conn(ip4_addr_get_u32(&ip), netif);
        std::string text = "PUT /api/nolt HTTP/1.1\r\n";
        if (key) text += std::string("X-API-Token: ") + key + "\r\n";
        text += "\r\n";
        mg_http_message hm;
        EXPECT_GT(mg_http_parse_request(text.data(), text.size(), &hm), 0);
        KeloString* rest = kelo_string_alloc_set_str("nolt");
        bool allowed = http_api_is_access_allowed(ctx_, rest, HttpMethodPut, &conn.c, &hm);
        kelo_string_free(rest);
        return allowed;
    }

private:
    ApiRootCtx* ctx_;
};

// An attacker on the Wi-Fi with 17 addresses guesses over port 23 and the HTTP API at once, a guess from
// every address each minute for two simulated hours: the keys compared stay within the budget, a locked
// address stays locked while the others fail, and 127.0.0.1 (as the cable) gets in throughout.
TEST(CliSocket, GuessesOverBothServicesFromSeventeenAddressesStayWithinTheBudget) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        write_access(2, "2468");
        HttpApi http("2468");
        int guess = 0;
        auto wrong_key = [&] { return std::to_string(1000 + guess++ % 1000); };
        // Port 23: a guess when the prompt comes; false when refused before it.
        auto telnet_guess = [&](int n) {
            Peer peer(wifi_address(n));
            std::string first = peer.read_until(": ");
            if (first != "Access key: ") {
                EXPECT_TRUE(contains(first, "Access denied") || contains(first, "Too many sessions")) << first;
                return false;
            }
            peer.write(wrong_key() + "\r");
            EXPECT_EQ(peer.read_until("Access denied\r\n"), "Access denied\r\n");
            return true;
        };
        const uint32_t start = kelo_get_tick();
        g_keys_compared = 0;
        // The first address locks itself out over HTTP; within its minute the others join.
        for (int i = 0; i < API_KEY_BUDGET_PEER_FAILURES; i++) http.allowed(wifi_address(1), "WL", wrong_key().c_str());
        int prompts = 0;
        for (int minute = 0; minute < 120; minute++) {
            for (int n = 1; n <= kWifiAddresses; n++) {
                if ((minute + n) % 2) {
                    EXPECT_FALSE(http.allowed(wifi_address(n), "WL", wrong_key().c_str()));
                } else if (telnet_guess(n)) {
                    prompts++;
                }
            }
            if (minute == 0) {
                EXPECT_FALSE(http.allowed(wifi_address(1), "WL", "2468")) << "locked while the others fail";
            }
            if (minute % 30 == 0) {
                Peer local;
                EXPECT_TRUE(contains(open_shell(local), "Command Line Interface!")) << minute;
                EXPECT_TRUE(http.allowed("127.0.0.1", "lo", nullptr)) << minute;
            }
            kelo_delay_ms(60000);
        }
        const uint32_t elapsed = kelo_get_tick() - start;
        const int budget = API_KEY_BUDGET_TOTAL + static_cast<int>(elapsed / API_KEY_BUDGET_REFILL_MS) + 1;
        EXPECT_LE(g_keys_compared.load(), budget) << "of " << guess << " guesses in " << elapsed / 1000 << " s";
        EXPECT_LE(prompts, budget);
        EXPECT_GT(prompts, 0) << "port 23 had its share";
        EXPECT_GE(g_keys_compared.load(), API_KEY_BUDGET_TOTAL) << "the budget itself was open";
    });
}

// The storage command's chunked upload over TCP: 100 KiB of random bytes go in with flow control and
// land in the card image whole.
TEST(CliSocket, ChunkedUploadOverTcpLandsWhole) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    std::mt19937 generator(11);
    std::string original(100 * 1024, 0);
    for (char& c : original) c = static_cast<char>(generator() & 0xFF);
    if (!run({}, card, [&] {
            Peer peer;
            open_shell(peer);
            peer.write("storage write_chunk /ext/blob.bin " + std::to_string(original.size()) + "\r");
            EXPECT_TRUE(contains(peer.read_until("Ready\r\n"), "Ready\r\n"));
            peer.write(original);
            EXPECT_TRUE(contains(peer.read_until(kPrompt, 60000), kPrompt));
            peer.write("storage stat /ext/blob.bin\r");
            EXPECT_TRUE(contains(peer.read_until(kPrompt), "File, size: " + std::to_string(original.size()) + "b"));
        }))
        return;
    EXPECT_TRUE(storage_fixture::mtype(card, true, "/blob.bin") == original);
}

}  // namespace
