// The timer service's record on the board models in virtual time, driven from the test thread (which
// owns the record's loop), with every published event recorded.
#pragma once

#include <board_fixture.h>
#include <gtest/gtest.h>
#include <storage_fixture.h>

#include <functional>
#include <string>
#include <vector>

#include "kelo_event_loop_i.h"
#include "kelo_hal_rtc.h"
#include "kelo_pubsub.h"
#include "nolt_timer_i.h"
#include "nolt_timer_settings.h"

namespace timer_fixture {

struct Events {
    std::vector<NoltTimerEvent> all;

    std::vector<uint8_t> types() const {
        std::vector<uint8_t> t;
        for (const NoltTimerEvent& e : all) t.push_back(e.type);
        return t;
    }
    size_t count(NoltTimerEventType type) const {
        size_t n = 0;
        for (const NoltTimerEvent& e : all) n += e.type == type;
        return n;
    }
    const NoltTimerEvent* last(NoltTimerEventType type) const {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->type == type) return &*it;
        }
        return nullptr;
    }
    void clear() { all.clear(); }
};

inline void record_event(const void* message, void* context) {
    static_cast<Events*>(context)->all.push_back(*static_cast<const NoltTimerEvent*>(message));
}

// Whether the poll runs: timer requests wait in the loop's queue until the loop takes them.
inline bool polling(NoltTimer* timer) {
    kelo_event_loop_process_timer_queue(timer->event_loop);
    return kelo_event_loop_timer_is_running(timer->poll_timer);
}

// The body gets a fresh record with the built-in profiles and its recorder, in a thread of the
// service's application id, with the storage service on a new card.
inline void run(const std::function<void(NoltTimer*, Events&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        storage_fixture::run_as("nolt_timer", [&] {
            NoltTimer* timer = nolt_timer_alloc();
            for (uint32_t id = 0; id < NoltTimerProfileIdMax; id++) {
                nolt_timer_settings_v1_apply_defaults(&timer->settings[id], static_cast<NoltTimerProfileId>(id));
            }
            Events events;
            kelo_pubsub_subscribe(timer->event_pubsub, record_event, &events);
            body(timer, events);
        });
    });
}

inline NoltTimerProfile simple_profile(uint32_t total_ms) {
    NoltTimerProfile p = nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdNolt)->profile;
    p.timer_config = NoltTimerConfig{};
    p.timer_config.mode = NoltTimerModeSimple;
    p.timer_config.simple.total_time_ms = total_ms;
    return p;
}

inline NoltTimerProfile interval_profile(uint32_t work_ms, uint32_t rest_ms, uint32_t cycles, bool autostart) {
    NoltTimerProfile p = nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdNolt)->profile;
    p.timer_config = NoltTimerConfig{};
    p.timer_config.mode = NoltTimerModeInterval;
    p.timer_config.interval = NoltTimerIntervalConfig{work_ms, rest_ms, cycles, autostart};
    return p;
}

// Starts a run of the profile from Idle, as the Start request does.
inline void start_with(NoltTimer* timer, const NoltTimerProfile& profile, bool demo = false) {
    timer->settings[NoltTimerProfileIdNolt].profile = profile;
    timer->settings[NoltTimerProfileIdNolt].is_demo_mode_enabled = demo;
    nolt_timer_start_internal(timer, NoltTimerProfileIdNolt);
}

inline const char* kCardId = "0123abcd-4567-89ef-ABCD-0123456789ab";

}  // namespace timer_fixture
