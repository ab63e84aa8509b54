// The smart-home settings' Wi-Fi poller over a stand-in for the record "wifi" (the link state, the
// 2000 ms period, a failed read, the release after the stop), and the mapping of the Matter
// service's events to the application's.
#include <board_fixture.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <atomic>
#include <string>

#include "matter_settings_events.h"
#include "wifi.h"
#include "wifi_poller.h"

namespace {

// What the replaced wifi_get_info below serves to the poller. A test sets state and status and
// reads back reads. The fields are atomic because the test writes them on one thread while the
// poller reads on another.
struct StandIn {
    std::atomic<WifiState> state{WifiStateDisconnected};
    std::atomic<WifiStatus> status{WifiStatusOk};
    std::atomic<int> reads{0};
};

// Points at the local StandIn of with_wifi and is set only while its body runs. wifi_get_info uses
// it unchecked, so a poller has to be freed, and its thread ended, before the body returns.
StandIn* g_wifi = nullptr;

}  // namespace

// Defined here in place of the service's function. The handle is ignored: the record holds a
// StandIn rather than a Wifi, so the values come through g_wifi.
extern "C" WifiStatus wifi_get_info(Wifi*, WifiInfo* info) {
    // Counted before the status check, so failed reads count too.
    g_wifi->reads++;
    // A failed read leaves info untouched.
    if (g_wifi->status != WifiStatusOk) return g_wifi->status;
    *info = WifiInfo{};
    info->state = g_wifi->state;
    return WifiStatusOk;
}

namespace {

int32_t scrub_body(void*) {
    kelo_thread_scrub();
    return 0;
}

void with_wifi(const std::function<void(StandIn&)>& body) {
    board_fixture::run([&] {
        // Finished threads are deleted, and their Stopped callbacks run, on the background thread.
        kelo_thread_start(kelo_thread_alloc_ex("Background", 2048, scrub_body, nullptr));
        StandIn wifi;
        g_wifi = &wifi;
        kelo_record_create(RECORD_WIFI, &wifi);
        body(wifi);
        // The record goes while the StandIn it points to is still alive, as both end with this
        // lambda.
        kelo_record_destroy(RECORD_WIFI);
        g_wifi = nullptr;
    });
}

TEST(WifiPoller, FollowsTheLinkEveryTwoSecondsKeepsItOnAFailedReadAndIsReleasedAfterTheStop) {
    with_wifi([](StandIn& wifi) {
        wifi.state = WifiStateConnected;
        WifiPoller* poller = wifi_poller_alloc();
        // Far shorter than the 2000 ms period, so a link seen here comes from a read at the start.
        // It also keeps the checks below 10 ms behind the polls: with polls at 0, 2000 and 4000 ms
        // they fall at 2010, 3910 and 4010 ms.
        kelo_delay_ms(10);
        EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateLinkUp) << "read at once";
        EXPECT_EQ(wifi.reads, 1);

        // Every state but Connected is no link.
        for (WifiState state : {WifiStateReconnecting, WifiStateConnecting, WifiStateDisconnected}) {
            wifi.state = state;
            kelo_delay_ms(2000);
            EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateNoLink) << state;
            wifi.state = WifiStateConnected;
            kelo_delay_ms(1900);
            EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateNoLink) << "not before the period";
            kelo_delay_ms(100);
            EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateLinkUp);
        }

        // Drops what was logged so far, so the search below looks only at the failed read's lines.
        board_fixture::log_take();
        wifi.status = WifiStatusTimeout;
        // The link changes together with the failure: a poller that used the state despite the
        // error would show no link here. The next good read then finds the change waiting.
        wifi.state = WifiStateDisconnected;
        kelo_delay_ms(2000);
        EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateLinkUp) << "the last good state stays";
        const std::string log = board_fixture::log_take();
        EXPECT_NE(log.find("[E][WifiPoller]"), std::string::npos) << log;
        EXPECT_NE(log.find("wifi_get_info_failed: 2"), std::string::npos) << log;
        wifi.status = WifiStatusOk;
        kelo_delay_ms(2000);
        EXPECT_EQ(wifi_poller_get_state(poller), WifiPollerStateNoLink);

        const int reads = wifi.reads;
        EXPECT_EQ(kelo_record_get_holders_count(RECORD_WIFI), 1u);
        wifi_poller_free(poller);
        // The last poll was about 10 ms before the free, so the next would be almost 2000 ms away.
        // The record is released within 100 ms only if the stop interrupts that wait.
        kelo_delay_ms(100);
        EXPECT_EQ(kelo_record_get_holders_count(RECORD_WIFI), 0u) << "the thread ended at once";
        // Longer than two periods, so a poller still running would raise the read count.
        kelo_delay_ms(5000);
        EXPECT_EQ(wifi.reads, reads);
    });
}

TEST(MatterSettingsEvents, OnlyCommissioningStatusesBecomeApplicationEvents) {
    // For an event of another type, status holds the fabric count instead.
    struct Case {
        uint8_t type;
        uint8_t status;
        bool posted;
        uint32_t app_event;
    };
    const Case cases[] = {
        {MatterEventTypeCommissioning, MatterCommissioningStatusNeverStarted, true, AppEventAboutToExit},
        {MatterEventTypeCommissioning, MatterCommissioningStatusStarted, true, AppEventMatterCommStart},
        {MatterEventTypeCommissioning, MatterCommissioningStatusComplete, true, AppEventMatterCommComplete},
        {MatterEventTypeCommissioning, MatterCommissioningStatusFailed, true, AppEventMatterCommFail},
        {MatterEventTypeCommissioning, 4, false, 0},    // not a status of the service
        {MatterEventTypeCommissioning, 255, false, 0},
        {MatterEventTypeFabricCountChanged, 1, false, 0},
    };
    for (const Case& c : cases) {
        MatterEvent event{};
        event.type = c.type;
        if (c.type == MatterEventTypeCommissioning) {
            event.commissioning.status = c.status;
        } else {
            event.fabric_count = c.status;
        }
        // A start value no row expects, so a posted event whose number was not written fails the
        // comparison. Rows that are not posted check only the return value.
        uint32_t app_event = 99;
        EXPECT_EQ(matter_settings_app_event(&event, &app_event), c.posted) << int(c.type) << "/" << int(c.status);
        if (c.posted) {
            EXPECT_EQ(app_event, c.app_event) << int(c.status);
        }
    }
}

}  // namespace
