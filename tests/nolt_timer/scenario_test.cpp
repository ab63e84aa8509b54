// Whole runs in virtual time: the timer service with the status lights service on the co-processor
// link, the model recording what the lights were told. The second in which a period changes consumes
// nothing of the next one, so each period starts one second after the previous one's length.
#include <board_fixture.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <vector>

#include "link_fixture.h"
#include "nolt_timer_i.h"
#include "nolt_timer_settings.h"
#include "status_lights.h"

namespace {

struct Stamped {
    uint32_t tick;
    NoltTimerEvent event;
};

std::vector<Stamped> g_events;
NoltTimer* g_timer = nullptr;
NoltTimerSettings g_profile;

void record(const void* message, void*) {
    g_events.push_back({kelo_get_tick(), *static_cast<const NoltTimerEvent*>(message)});
}

// The service's loop with the status-light bridge; there is no card here, so the profile is set in
// the record and the saved state is marked newest (never written).
int32_t service_main(void*) {
    NoltTimer* timer = nolt_timer_alloc();
    timer->settings[NoltTimerProfileIdNolt] = g_profile;
    timer->settings[NoltTimerProfileIdCustom] = *nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdCustom);
    timer->saved_state.snapshot.timestamp_ms = INT64_MAX;
    nolt_timer_status_lights_init(timer);
    kelo_pubsub_subscribe(timer->event_pubsub, record, nullptr);
    g_timer = timer;
    kelo_event_loop_run(timer->event_loop);
    return 0;
}

void run(const NoltTimerConfig& config, const std::function<void(NoltTimer*)>& body) {
    g_profile = *nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdNolt);
    g_profile.profile.timer_config = config;
    link_fixture::run([&](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        KeloThread* lights = kelo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
        kelo_thread_start(lights);
        kelo_record_open(RECORD_STATUS_LIGHTS);
        KeloThread* thread = kelo_thread_alloc_ex("NoltTimer", 4096, service_main, nullptr);
        kelo_thread_set_appid(thread, "nolt_timer");
        kelo_thread_start(thread);
        while (!g_timer) kelo_delay_ms(1);
        body(g_timer);
    });
}

std::vector<Stamped> state_changes() {
    std::vector<Stamped> out;
    for (const Stamped& e : g_events) {
        if (e.event.type == NoltTimerEventTypeStateChanged) out.push_back(e);
    }
    return out;
}

TEST(Scenario, ASimpleTwentyFiveMinuteRunEndsAfterFifteenHundredAndOneSeconds) {
    NoltTimerConfig config{};
    config.mode = NoltTimerModeSimple;
    config.simple.total_time_ms = 25 * 60 * 1000;
    run(config, [](NoltTimer* timer) {
        nolt_timer_start(timer, NoltTimerProfileIdNolt);
        kelo_delay_ms(1502 * 1000);
        std::vector<Stamped> changes = state_changes();
        ASSERT_EQ(changes.size(), 2u);
        uint32_t t0 = changes[0].tick;
        EXPECT_EQ(changes[1].event.state_changed.state, NoltTimerStateIdle);
        EXPECT_GE(changes[1].tick - t0, 1'501'000u);
        EXPECT_LE(changes[1].tick - t0, 1'501'000u + 33u + 4u);  // one poll, and the RTC's 1/256 s
        const Stamped& last = g_events.back();
        ASSERT_EQ(last.event.type, NoltTimerEventTypeIntervalEnded);
        EXPECT_FALSE(last.event.interval_ended.is_forced);
        EXPECT_EQ(last.tick, changes[1].tick);
    });
}

TEST(Scenario, AnIntervalRunWithAutostartStepsThroughItsPeriodsWithTheLights) {
    NoltTimerConfig config{};
    config.mode = NoltTimerModeInterval;
    config.interval = NoltTimerIntervalConfig{20 * 60 * 1000, 5 * 60 * 1000, 3, true};
    run(config, [](NoltTimer* timer) {
        nolt_timer_start(timer, NoltTimerProfileIdNolt);
        kelo_delay_ms(4206 * 1000);
        std::vector<Stamped> changes = state_changes();
        ASSERT_EQ(changes.size(), 6u);
        uint32_t t0 = changes[0].tick;
        const uint32_t expect_s[] = {0, 1201, 1502, 2703, 3004, 4205};
        const uint8_t expect_state[] = {NoltTimerStateWork, NoltTimerStateRest, NoltTimerStateWork,
                                        NoltTimerStateRest, NoltTimerStateWork, NoltTimerStateIdle};
        for (size_t i = 0; i < 6; i++) {
            EXPECT_EQ(changes[i].event.state_changed.state, expect_state[i]) << i;
            EXPECT_GE(changes[i].tick - t0, expect_s[i] * 1000) << i;
            EXPECT_LE(changes[i].tick - t0, expect_s[i] * 1000 + 37) << i;
        }
        // Each change told the lights: red, green, red, green, red, off (record {0, preset, b, g, r, a}).
        using Bytes = std::vector<uint8_t>;
        const Bytes red{0, 1, 0, 0, 150, 255}, green{0, 1, 5, 150, 10, 255}, off{0, 0, 0, 0, 0, 0};
        std::vector<Bytes> told = coproc::status_lights_log();
        std::vector<Bytes> changes_told;
        for (const Bytes& b : told) {
            if (changes_told.empty() || changes_told.back() != b) changes_told.push_back(b);
        }
        EXPECT_EQ(changes_told, (std::vector<Bytes>{red, green, red, green, red, off}));
    });
}

}  // namespace
