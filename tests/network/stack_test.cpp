// The stack running on its thread with peers on the loop interface, and "netstat" through a shell on a
// pipe, in virtual time.
#include <gtest/gtest.h>

#include <cli_registry.h>
#include <kelo_hal_random.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <network.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "cli_session.h"
#include "host_command.h"
#include "lwip/api.h"
#include "lwip/ip_addr.h"

namespace {

int g_loader = 0;
// Counts the calls of run_with_stack in this process. A child starts again at 0, so the test it
// was started for runs its body in place instead of starting another child.
int g_runs = 0;

int32_t background_main(void*) {
    kelo_thread_scrub();
    return 0;
}

int32_t hook_main(void*) {
    network_on_system_start();
    return 0;
}

// The stack starts once per process: a test that is not the first of its process runs again, alone, in
// a child process of the same binary (its failures fail this test).
bool run_in_child() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    // readlink adds no terminator, so one byte is kept back for the 0 written below; a failure
    // (-1) or an empty result ends the attempt.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return false;
    self[length] = 0;
    // The filter names this one test, so the child runs nothing else. A child that hangs is ended
    // after 300 s, and its non-zero status fails the check below.
    HostCommand child = host_command("timeout 300 " + std::string(self) + " --gtest_filter=" + info->test_suite_name() +
                                     "." + info->name());
    EXPECT_EQ(child.status, 0) << child.output;
    return true;
}

// The body runs in a thread "Test" once the start-up hook has created record "network"; the registry
// holds "netstat" as the command table gives it.
void run_with_stack(const std::function<void(CliRegistry*)>& body) {
    if (g_runs++ > 0) {
        EXPECT_TRUE(run_in_child());
        return;
    }
    board_fixture::run([&] {
        kelo_hal_random_init();
        KeloThread* background = kelo_thread_alloc_service("Init", 4096, background_main, nullptr);
        kelo_thread_set_priority(background, KeloThreadPriorityHighest);
        kelo_thread_start(background);
        kelo_record_create("loader", &g_loader);
        KeloThread* hook = kelo_thread_alloc_ex("Hook thread", 512, hook_main, nullptr);
        kelo_thread_start(hook);
        EXPECT_EQ(kelo_record_open(RECORD_NETWORK), nullptr);  // exists, with a NULL value
        kelo_record_close(RECORD_NETWORK);
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "netstat", CliCommandFlagDefault, netstat_cli_command, nullptr, 2048);
        // The body calls netconn functions on this very thread, so the thread's own set-up comes
        // first. A failed ASSERT in the body returns from the body only, so the steps after it
        // still run.
        network_init_current_thread(nullptr);
        body(registry);
        network_deinit_current_thread(nullptr);
        kelo_thread_join(hook);
        kelo_thread_free(hook);
    });
}

// Types one command and returns what it prints, up to and including the next prompt. The prompt
// before it must have been read already, or read_until could stop at that one.
std::string netstat(cli_session::Session& s, const std::string& arguments) {
    s.type("netstat" + arguments + "\r");
    std::string out = s.read_until("\r\n>: ");
    // The shell echoes the command: for " -x" the text starts with "netstat -x" and a line break,
    // and the cut drops both. Without a line break the raw text is returned.
    const size_t echo = out.find("\r\n");
    return echo == std::string::npos ? out : out.substr(echo + 2);
}

// Only text ended by a line break counts as a line: "a\r\n\r\n>: " gives "a" and an empty line,
// and the prompt is dropped.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string tcp_line(unsigned long recv_q, unsigned long send_q, const std::string& local, const std::string& foreign,
                     const char* state) {
    char line[160];
    snprintf(line, sizeof(line), "TCP    %-6lu %-6lu %-22s %-22s %s\x1b[0K", recv_q, send_q, local.c_str(),
             foreign.c_str(), state);
    return line;
}

ip_addr_t loopback() {
    ip_addr_t address;
    ipaddr_aton("127.0.0.1", &address);
    return address;
}

// A connecting end gets its port from the stack, so the test has to ask for it; the last argument
// 1 selects the local end. ipaddr_ntoa returns a shared buffer, copied into the string at once.
std::string local_endpoint(netconn* conn) {
    ip_addr_t address;
    u16_t port = 0;
    netconn_getaddr(conn, &address, &port, 1);
    return std::string(ipaddr_ntoa(&address)) + ":" + std::to_string(port);
}

// Matches whole lines only, either after a line break or at the very start of the text, so a line
// with something more before or after it does not count.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos || text.rfind(line + "\r\n", 0) == 0;
}

TEST(Netstat, UnknownArgumentAndHelpPrintTheUsage) {
    const std::string usage = "Usage: netstat [options]\r\n"
                              "Print network stack state.\r\n"
                              "Options:\r\n"
                              "  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
                              "  -s, --stats         Show lwIP buffer statistics\r\n"
                              "  -h, --help          Show this help message\r\n";
    run_with_stack([&](CliRegistry* registry) {
        cli_session::Session s(registry);
        s.read_until(">: ");
        EXPECT_EQ(netstat(s, " -x"), "Unknown argument: -x\r\n" + usage + "\r\n>: ");
        EXPECT_EQ(netstat(s, " -s --bogus"), "Unknown argument: --bogus\r\n" + usage + "\r\n>: ");
        EXPECT_EQ(netstat(s, " --help"), usage + "\r\n>: ");
        EXPECT_EQ(netstat(s, " -h -x"), usage + "\r\n>: ");
    });
}

TEST(Netstat, PoolViewListsTheFifteenPoolsInOrder) {
    struct Pool {
        const char* name;
        unsigned total;
    };
    // Names, order and totals are compared line by line, so a resized, added or moved pool needs
    // the same change here.
    const Pool pools[] = {
        {"RAW_PCB", 8},    {"UDP_PCB", 32},    {"TCP_PCB", 64},     {"TCP_PCB_LISTEN", 16}, {"TCP_SEG", 256},
        {"REASSDATA", 32}, {"NETBUF", 128},    {"NETCONN", 64},     {"TCPIP_MSG_API", 128}, {"TCPIP_MSG_INPKT", 128},
        {"ARP_QUEUE", 60}, {"IGMP_GROUP", 16}, {"SYS_TIMEOUT", 23}, {"PBUF_REF/ROM", 128},  {"PBUF_POOL", 128},
    };
    run_with_stack([&](CliRegistry* registry) {
        cli_session::Session s(registry);
        s.read_until(">: ");
        netconn* conn = netconn_new(NETCONN_TCP);  // one pool element in use
        const std::vector<std::string> lines = lines_of(netstat(s, " -s"));
        ASSERT_EQ(lines.size(), 1u + 15u + 1u);  // the header, the pools, the empty line before the prompt
        EXPECT_EQ(lines[0], "Pool                   Used  Total Watermark Errors  %Util\x1b[0K");
        for (size_t i = 0; i < 15; i++) {
            char name[32] = {};
            unsigned used = 0, total = 0, watermark = 0, errors = 0, util = 0;
            ASSERT_EQ(
                sscanf(lines[1 + i].c_str(), "%31s %u %u %u %u %u", name, &used, &total, &watermark, &errors, &util), 6)
                << lines[1 + i];
            EXPECT_STREQ(name, pools[i].name);
            EXPECT_EQ(total, pools[i].total) << name;
            EXPECT_LE(used, watermark) << name;
            // Whole-number division: 1 of 64 gives 100 / 64 = 1, while 1 of 128 gives 0.
            EXPECT_EQ(util, used * 100 / total) << name;
            EXPECT_EQ(errors, 0u) << name;
            // The counts are not known in advance, so the values just read are printed again in
            // the expected layout; this checks the column widths, which sscanf ignores.
            char expected[96];
            snprintf(expected, sizeof(expected), "%-20s %6u %6u %9u %6hu %6lu\x1b[0K", name, used, total, watermark,
                     static_cast<unsigned short>(errors), static_cast<unsigned long>(util));
            EXPECT_EQ(lines[1 + i], expected);
            if (pools[i].name == std::string("NETCONN")) {
                EXPECT_GE(used, 1u);
            }
            if (pools[i].name == std::string("SYS_TIMEOUT")) {
                EXPECT_GE(used, 1u);  // the stack's timers
            }
        }
        netconn_delete(conn);
    });
}

TEST(Netstat, ConnectionViewShowsWaitingListenerEstablishedBoundAndUdpBlocks) {
    run_with_stack([&](CliRegistry* registry) {
        cli_session::Session s(registry, cli_session::quiet_motd, nullptr, 8192);
        s.read_until(">: ");
        const ip_addr_t loop = loopback();
        netconn* listener = netconn_new(NETCONN_TCP);
        ASSERT_EQ(netconn_bind(listener, IP_ADDR_ANY, 23), ERR_OK);
        ASSERT_EQ(netconn_listen(listener), ERR_OK);
        netconn* first = netconn_new(NETCONN_TCP);
        netconn* second = netconn_new(NETCONN_TCP);
        // The stack completes the handshake without an accept, so both connections wait at the
        // listener.
        ASSERT_EQ(netconn_connect(first, &loop, 23), ERR_OK);
        ASSERT_EQ(netconn_connect(second, &loop, 23), ERR_OK);
        netconn* bound = netconn_new(NETCONN_TCP);
        ASSERT_EQ(netconn_bind(bound, IP_ADDR_ANY, 4000), ERR_OK);
        netconn* udp = netconn_new(NETCONN_UDP);
        ASSERT_EQ(netconn_bind(udp, IP_ADDR_ANY, 5000), ERR_OK);
        ASSERT_EQ(netconn_connect(udp, &loop, 5001), ERR_OK);
        // Lets the last handshake segments reach the server ends, so that these are ESTABLISHED
        // too.
        kelo_delay_ms(10);

        std::string out = netstat(s, "");
        EXPECT_EQ(out.rfind("Proto  Recv-Q Send-Q Local Address          Foreign Address        State\x1b[0K\r\n", 0),
                  0u)
            << out;
        // For a listener Recv-Q counts the connections not yet accepted, here those of first and
        // second.
        EXPECT_TRUE(has_line(out, tcp_line(2, 0, "*:23", "*:*", "LISTEN"))) << out;
        EXPECT_TRUE(has_line(out, tcp_line(0, 0, "*:4000", "*:*", "CLOSED"))) << out;
        const std::string first_end = local_endpoint(first);
        const std::string second_end = local_endpoint(second);
        // Both ends live in this one stack, so two connections give four lines, each pair with the
        // addresses swapped.
        for (const std::string& client : {first_end, second_end}) {
            EXPECT_TRUE(has_line(out, tcp_line(0, 0, client, "127.0.0.1:23", "ESTABLISHED"))) << out;
            EXPECT_TRUE(has_line(out, tcp_line(0, 0, "127.0.0.1:23", client, "ESTABLISHED"))) << out;
        }
        char udp_line[160];
        // A UDP line has no state and ends right after the foreign address column, so tcp_line
        // does not fit.
        snprintf(udp_line, sizeof(udp_line), "UDP    %-6lu %-6lu %-22s %-22s\x1b[0K", 0UL, 0UL, "*:5000",
                 "127.0.0.1:5001");
        EXPECT_TRUE(has_line(out, udp_line)) << out;
        // The listener is printed before the other blocks, as the stack keeps its lists.
        EXPECT_LT(out.find("LISTEN"), out.find("CLOSED"));
        EXPECT_LT(out.find("CLOSED"), out.find("ESTABLISHED"));

        // Accepting one leaves one waiting.
        netconn* accepted = nullptr;
        ASSERT_EQ(netconn_accept(listener, &accepted), ERR_OK);
        out = netstat(s, "");
        EXPECT_TRUE(has_line(out, tcp_line(1, 0, "*:23", "*:*", "LISTEN"))) << out;

        // The side that closes first waits in TIME-WAIT, listed after the active blocks.
        netconn* peer = nullptr;
        ASSERT_EQ(netconn_accept(listener, &peer), ERR_OK);
        // accepted is the server end of first, and peer that of second. first closes before
        // accepted and ends in TIME-WAIT; peer closes while second stays open, which leaves second
        // in CLOSE-WAIT. The delay lets first's FIN arrive before accepted closes, so the two
        // closes do not cross.
        netconn_close(first);
        kelo_delay_ms(10);
        netconn_close(accepted);
        netconn_close(peer);
        kelo_delay_ms(10);
        out = netstat(s, "");
        EXPECT_NE(out.find("TIME-WAIT"), std::string::npos) << out;
        EXPECT_LT(out.find("CLOSE-WAIT"), out.find("TIME-WAIT")) << out;

        for (netconn* conn : {listener, first, second, bound, udp, accepted, peer}) netconn_delete(conn);
    });
}

TEST(Netstat, ContinuousModeRefreshesEachSecondUntilCtrlC) {
    run_with_stack([&](CliRegistry* registry) {
        cli_session::Session s(registry, cli_session::quiet_motd, nullptr, 8192);
        s.read_until(">: ");
        // Typed directly, as netstat() waits for a prompt that this mode does not print until it
        // is stopped.
        s.type("netstat -c -s\r");
        const std::string out = s.read_for(3500);  // views at 0, 1, 2 and 3 s
        size_t views = 0;
        // Each view starts by moving the cursor home, so counting that sequence counts the views;
        // 3500 ms ends midway between the fourth and the fifth.
        for (size_t at = out.find("\x1b[1;1H"); at != std::string::npos; at = out.find("\x1b[1;1H", at + 1)) views++;
        EXPECT_EQ(views, 4u) << out;
        const size_t last = out.rfind("\x1b[1;1H");
        EXPECT_NE(out.find("Pool ", last), std::string::npos);
        EXPECT_NE(out.find("PBUF_POOL", last), std::string::npos);
        // Clears whatever an earlier, longer view left below.
        EXPECT_NE(out.find("\x1b[0J", last), std::string::npos);
        s.type("\x03");
        const std::string rest = s.read_until("\r\n>: ", 3000);
        EXPECT_NE(rest.find("\r\n>: "), std::string::npos) << rest;
        // find and rfind agree when the sequence occurs once, and also when it is absent, as both
        // then give npos.
        EXPECT_EQ(rest.find("\x1b[1;1H"), rest.rfind("\x1b[1;1H"));  // at most one more view
    });
}

}  // namespace
