// The Wi-Fi service on its thread, with the link and the co-processor model in process, the IP stack
// and the storage service, in virtual time: what each call gives in each state, and what reaches the
// co-processor.
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_random.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <network.h>
#include <storage_fixture.h>
#include <vantrel_app_tables.h>
#include <wifi_i.h>

#include <cstring>
#include <string>

// The service table of this test: Wi-Fi without the USB network, whose record it would wait for.
extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {wifi_srv, "WifiSrv", "wifi", 4096, VantrelInternalApplicationFlagDefault},
};
// Has to equal the number of entries above. The extern is needed because a const at namespace
// scope is otherwise private to its file in C++.
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

namespace {

// Set by the service thread and polled by run. It is not cleared afterwards, so run can be used
// once per process.
Wifi* g_wifi = nullptr;

// Stands in for wifi_srv as the thread's body so that the test gets hold of the service's pointer.
// The pointer is published before the event loop starts, which is why run also waits for the
// Disconnected state.
int32_t wifi_main(void*) {
    Wifi* wifi = wifi_alloc("Desk 7");
    g_wifi = wifi;
    kelo_event_loop_run(wifi->event_loop);
    return 0;
}

WifiState state(Wifi* wifi) {
    WifiInfo info;
    wifi_get_info(wifi, &info);
    return info.state;
}

// Looks once per millisecond of virtual time and once more at the limit, so a timeout of 0 still
// checks the state once. The delay is also what lets the service's thread run.
bool wait_state(Wifi* wifi, WifiState wanted, uint32_t timeout_ms) {
    for (uint32_t waited = 0; waited <= timeout_ms; waited++) {
        if (state(wifi) == wanted) return true;
        kelo_delay_ms(1);
    }
    return false;
}

// Compared before and after a call to show that a refusal stayed inside the service.
size_t requests() { return coproc::wifi_requests().size(); }

// The model with the access points, the link, the IP stack and the service, Disconnected after Init.
void run(const std::vector<coproc::WifiAp>& aps, const std::function<void(Wifi*)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // The parent folder of the service's own data folder.
        storage_simply_mkdir(storage, "/ext/apps_data");
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        kelo_hal_random_init();
        coproc::Config config;
        config.wifi_aps = aps;
        // The model is attached before the link thread starts, so there is something to answer its
        // first frames.
        coproc::attach(config);
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        network_on_system_start();
        KeloThread* service = kelo_thread_alloc_service("WifiSrv", 4096, wifi_main, nullptr);
        // The application id decides which data folder the thread's settings belong to.
        kelo_thread_set_appid(service, "wifi");
        kelo_thread_start(service);
        while (!g_wifi) kelo_delay_ms(1);
        // Leaving Unknown means that Init was answered. If that does not happen, the assertion
        // returns from this lambda and the body is not run.
        ASSERT_TRUE(wait_state(g_wifi, WifiStateDisconnected, 5000));
        kelo_delay_ms(100);  // the saved-network step after Init
        body(g_wifi);
        coproc::detach();
    });
}

// Zeroed first and copied with one byte to spare, so both texts end in a null; longer ones are
// cut.
WifiCredentials credentials(const char* ssid, const char* passphrase, WifiSecurityMode security) {
    WifiCredentials c{};
    std::strncpy(c.ssid, ssid, sizeof(c.ssid) - 1);
    std::strncpy(c.passphrase, passphrase, sizeof(c.passphrase) - 1);
    c.security_mode = security;
    return c;
}

WifiIpConfig static_config() {
    WifiIpConfig ip{};
    ip.mgmt = WifiIpManagementStatic;
    ip.ip4.address = {{10, 0, 2, 15}};
    ip.ip4.mask = {{255, 255, 255, 0}};
    ip.ip4.gateway = {{10, 0, 2, 2}};
    return ip;
}

// The signals fall from -30 to -59 in list order, so strongest first means net0, net1 and so on.
// Of the 30 access points, 20 come back when 20 are asked for and 28 when 40 are, as one answer
// carries no more.
TEST(WifiService, ScanGivesAtMostMaxCountAnd28StrongestFirst) {
    std::vector<coproc::WifiAp> aps;
    for (int i = 0; i < 30; i++) aps.push_back({"net" + std::to_string(i), "wpa2", "passphrase", -30 - i, 6});
    run(aps, [](Wifi* wifi) {
        // Sized for the largest max_count used below.
        WifiScanResult results[40];
        size_t count = 0;
        ASSERT_EQ(wifi_scan(wifi, results, &count, 20), WifiStatusOk);
        EXPECT_EQ(count, 20u);
        EXPECT_STREQ(results[0].ssid, "net0");
        EXPECT_STREQ(results[19].ssid, "net19");
        ASSERT_EQ(wifi_scan(wifi, results, &count, 40), WifiStatusOk);
        EXPECT_EQ(count, 28u);
        EXPECT_EQ(results[27].security_mode, WifiSecurityModeWpa2);
    });
}

// One service is taken through its states in order: refusals while disconnected, two failed
// connects, a good one, refusals while connected, then shutdown. Each part relies on the state the
// one before left.
TEST(WifiService, CallsByStateAndWhatReachesTheCoprocessor) {
    run({{"testnet", "wpa2", "s3cret-pass", -48, 11}}, [](Wifi* wifi) {
        WifiIpConfig ip = static_config();
        size_t sent = requests();
        EXPECT_EQ(wifi_disconnect(wifi), WifiStatusAlreadyDisconnected);
        EXPECT_EQ(requests(), sent);  // refused here, nothing sent

        WifiCredentials other = credentials("elsewhere", "x", WifiSecurityModeWpa2);
        EXPECT_EQ(wifi_connect(wifi, &other, &ip), WifiStatusAccessPointNotFound);
        // A failed connect has to return to Disconnected, or the next attempt would be refused
        // before it reached the co-processor.
        EXPECT_EQ(state(wifi), WifiStateDisconnected);
        WifiCredentials wrong = credentials("testnet", "wrong-pass", WifiSecurityModeWpa2);
        EXPECT_EQ(wifi_connect(wifi, &wrong, &ip), WifiStatusAuthenticationFailed);
        EXPECT_EQ(state(wifi), WifiStateDisconnected);

        WifiCredentials right = credentials("testnet", "s3cret-pass", WifiSecurityModeWpa2);
        ASSERT_EQ(wifi_connect(wifi, &right, &ip), WifiStatusOk);
        // Leaves the service time to finish what follows the answer before the snapshot is taken.
        kelo_delay_ms(10);
        WifiInfo info;
        wifi_get_info(wifi, &info);
        EXPECT_EQ(info.state, WifiStateConnected);
        EXPECT_STREQ(info.ssid, "testnet");
        EXPECT_EQ(info.ip_config.ip4.address.bytes[3], 15);
        EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementStatic);
        // Channel and signal are those of the access point given to run; the credentials hold
        // neither.
        EXPECT_EQ(info.channel, 11);
        EXPECT_EQ(info.rssi, -48);

        sent = requests();
        // Refused even though the credentials are those of the current connection.
        EXPECT_EQ(wifi_connect(wifi, &right, &ip), WifiStatusAlreadyConnected);
        WifiScanResult results[4];
        size_t count = 0;
        EXPECT_EQ(wifi_scan(wifi, results, &count, 4), WifiStatusScanNotPossible);
        EXPECT_EQ(wifi_forget(wifi), WifiStatusError);
        // Covers the connect, the scan and the forget above together: none of them sent anything.
        EXPECT_EQ(requests(), sent);

        // Shutdown: the power service's event disconnects, in the publisher's thread.
        storage_fixture::publish_shutdown();
        // No waiting is needed, because the disconnect has run in this thread by the time
        // publish_shutdown returns.
        EXPECT_EQ(state(wifi), WifiStateDisconnected);
        EXPECT_EQ(coproc::wifi_requests().back().type, WifiRequestTypeDisconnect);
        // Asks the model itself, so the network was really left and the service did not just
        // change its own state.
        EXPECT_EQ(coproc::wifi_joined(), "");
    });
}

TEST(WifiService, DhcpWithoutALeaseGivesConfigurationFailedAfter30sAndDisconnects) {
    run({{"testnet", "open", "", -48, 11}}, [](Wifi* wifi) {
        WifiIpConfig ip{};
        ip.mgmt = WifiIpManagementDynamic;
        WifiCredentials open = credentials("testnet", "", WifiSecurityModeOpen);
        // Ticks are virtual milliseconds, so the half minute is not spent in real time. The
        // unsigned difference below holds even if the counter wraps.
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(wifi_connect(wifi, &open, &ip), WifiStatusConfigurationFailed);
        EXPECT_GE(kelo_get_tick() - start, 30000u);
        EXPECT_EQ(state(wifi), WifiStateDisconnected);
        // The network had been joined before the lease failed to come, so it has to be left again.
        EXPECT_EQ(coproc::wifi_requests().back().type, WifiRequestTypeDisconnect);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Failed to receive IP configuration"), std::string::npos);
    });
}

TEST(WifiService, LinkErrorEndsTheCallWaitingForItsAnswerAndLeavesWifiUnknown) {
    run({{"testnet", "open", "", -48, 11}}, [](Wifi* wifi) {
        // The scan's answer fails its check: the link's framing error is final.
        coproc::fault_set(coproc::Fault::CrcError, 1);
        WifiScanResult results[1];
        size_t count = 0;
        EXPECT_EQ(wifi_scan(wifi, results, &count, 1), WifiStatusError);
        // The state is changed from another thread and may follow the failed call a little later,
        // hence the polling.
        EXPECT_TRUE(wait_state(wifi, WifiStateUnknown, 1000));
        EXPECT_NE(storage_fixture::log_take().find("Deinitializing due to error"), std::string::npos);
        EXPECT_EQ(wifi_scan(wifi, results, &count, 1), WifiStatusScanNotPossible);
        // In Unknown a disconnect gives the same answer as in Disconnected, while a scan is
        // refused as not possible.
        EXPECT_EQ(wifi_disconnect(wifi), WifiStatusAlreadyDisconnected);
    });
}

}  // namespace
