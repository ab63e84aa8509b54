// The power service on the board models, in virtual time: the charger, a battery cell and what is
// plugged into the USB-C port, then the service thread ("PowerSrv") as the service table starts it.
// The body runs in a test thread with the record "power" open and every PowerEvent recorded.
//
// The service keeps its interrupt line and record for the process: one run per process (ctest runs
// every test in a process of its own).
#pragma once

#include <board_bq25798_host.h>
#include <board_fixture.h>
#include <board_power_host.h>
#include <board_usb_host.h>
#include <chip_ucpd_host.h>
#include <gtest/gtest.h>
#include <rtos_host.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kelo.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_interrupt.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "power.h"

#include "power_srv.h"

namespace power_fixture {

struct Boot {
    Power* power = nullptr;
    std::string log;              // every log line so far
    std::vector<uint8_t> events;  // PowerEventType, in publication order

    const std::string& take_log() {
        log += board_fixture::log_take();
        return log;
    }
    bool logged(const std::string& text) { return take_log().find(text) != std::string::npos; }
    size_t count(const std::string& text) {
        take_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // Waits in 100 ms steps of virtual time until the text was logged (from the given count on).
    bool wait_for(const std::string& text, uint32_t seconds, size_t occurrences = 1) {
        for (uint32_t i = 0; i <= seconds * 10; i++) {
            if (count(text) >= occurrences) return true;
            kelo_delay_ms(100);
        }
        return false;
    }
    bool saw(PowerEventType type) const {
        for (uint8_t e : events) {
            if (e == type) return true;
        }
        return false;
    }
};

inline BoardUsbSource source(const char* text) {
    BoardUsbSource s{};
    EXPECT_TRUE(board_usb_host_parse(text, &s, nullptr)) << text;
    return s;
}

// 5 V 3 A, 9 V 2 A and PPS 3.3-11 V 3 A.
inline BoardUsbSource mixed_source() {
    BoardUsbSource s{};
    s.kind = BoardUsbSourcePd;
    s.typec_ma = 3000;
    s.object_count = 3;
    s.objects[0] = BoardUsbSourceObject{false, 5000, 0, 3000};
    s.objects[1] = BoardUsbSourceObject{false, 9000, 0, 2000};
    s.objects[2] = BoardUsbSourceObject{true, 3300, 11000, 3000};
    return s;
}

inline void on_event(const void* message, void* context) {
    const auto* event = static_cast<const PowerEvent*>(message);
    static_cast<Boot*>(context)->events.push_back(event->type);
    if (event->type == PowerEventShutdown) {
        std::fprintf(stderr, "Shutdown seen by a subscriber\n");
        std::fflush(stderr);
    }
}

// The charger's input current limit register, in mA.
inline uint32_t input_limit_ma() {
    return ((board_bq25798_host_get_register(0x06) << 8) | board_bq25798_host_get_register(0x07)) * 10u;
}

inline int32_t background_main(void*) {
    kelo_background();  // removes finished threads, as the Init thread does on the device
    return 0;
}

inline void run(float battery_percent, const BoardUsbSource& usb, const std::function<void(Boot&)>& body,
                const std::function<void()>& models = {}) {
    board_fixture::run([&] {
        kelo_log_set_level(KeloLogLevelDebug);
        board_power_host_reset();
        if (battery_percent < 0) {
            board_power_host_set_battery(false, 0, 0);
        } else {
            board_power_host_set_battery_charge(battery_percent);
        }
        board_power_host_set_battery_celsius(25);
        board_usb_host_attach(&usb);
        board_bq25798_host_attach();
        if (models) models();
        kelo_hal_interrupt_init();
        kelo_hal_i2c_init();
        KeloThread* background = kelo_thread_alloc_service("Init", 4096, background_main, nullptr);
        kelo_thread_set_priority(background, KeloThreadPriorityHighest);
        kelo_thread_start(background);
        KeloThread* thread = kelo_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
        kelo_thread_set_appid(thread, "power_srv");
        kelo_thread_start(thread);
        Boot r;
        r.power = static_cast<Power*>(kelo_record_open(RECORD_POWER));
        kelo_pubsub_subscribe(power_get_pubsub(r.power), on_event, &r);
        body(r);
        kelo_record_close(RECORD_POWER);
    });
}

}  // namespace power_fixture
