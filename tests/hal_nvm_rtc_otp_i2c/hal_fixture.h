// A factory-new virtual device for the hardware layer: fresh state folder, chip models at reset, the
// early stage's core and bus set-up done, the light sensor and the charger on the bus, and a body run
// in a kernel task in virtual time. Log lines are collected for assertions.
#pragma once

#include <chip.h>
#include <chip_backup_host.h>
#include <chip_flash_host.h>
#include <chip_host.h>
#include <chip_i2c_host.h>
#include <cpu.h>
#include <gtest/gtest.h>
#include <rtos.h>
#include <rtos_host.h>

#include <board_bh1730_host.h>
#include <board_bq25798_host.h>
#include <board_power_host.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "kelo_hal_bus.h"
#include "kelo_hal_clock.h"
#include "kelo_hal_cortex.h"
#include "kelo_log.h"
#include "state_dir.h"

namespace hal_fixture {

inline std::string& log_text() {
    static std::string text;
    return text;
}

inline void log_sink(const uint8_t* data, size_t size, void*) {
    log_text().append(reinterpret_cast<const char*>(data), size);
}

// The console port goes to standard error too: the crash report is written there.
inline void console_sink(const uint8_t* data, size_t size, void*) {
    while (size > 0) {
        ssize_t written = write(2, data, size);
        if (written <= 0) break;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// The early stage's steps these blocks rely on: cycle counter, start-up clock, APB held in reset.
inline void early_core() {
    kelo_hal_cortex_init_early();
    kelo_hal_clock_init_early();
    kelo_hal_bus_init_early();
    kelo_hal_bus_enable(KeloHalBusGPIOB);
}

// A power cycle of the device with the same state folder (the process stays).
inline void power_cycle() {
    chip_host_reset_models();
    chip_serial_host_set_sink(6, console_sink, nullptr);
    chip_backup_host_reload();
    chip_flash_host_reload();
    early_core();
}

struct TaskSlot {
    RtosTask task;
    uint32_t stack[1024];
    std::function<void()> body;
    bool end_scheduler;
};

inline TaskSlot g_slots[3];

inline void task_entry(void* argument) {
    auto* slot = static_cast<TaskSlot*>(argument);
    slot->body();
    if (slot->end_scheduler) rtos_scheduler_end();
    rtos_task_delete(nullptr);
}

// Runs body in a task of priority 16 on a fresh scheduler; returns when it is done.
inline void run(std::function<void()> body) {
    g_slots[0].body = std::move(body);
    g_slots[0].end_scheduler = true;
    rtos_task_create_static(task_entry, "Test", 1024, &g_slots[0], 16, g_slots[0].stack, &g_slots[0].task);
    rtos_scheduler_start();
}

// Inside a body: another task, deleted when its body returns.
inline void spawn(int index, uint32_t priority, std::function<void()> body) {
    TaskSlot& slot = g_slots[index];
    slot.body = std::move(body);
    slot.end_scheduler = false;
    rtos_task_create_static(task_entry, "Peer", 1024, &slot, priority, slot.stack, &slot.task);
}

class Device : public testing::Test {
protected:
    void SetUp() override {
        rtos_host_set_time_mode(RtosHostTimeVirtual);
        static bool capturing = false;
        if (!capturing) {
            kelo_log_add_handler(KeloLogHandler{log_sink, nullptr});
            capturing = true;
        }
        log_text().clear();
        kelo_log_set_level(KeloLogLevelInfo);
        board_power_host_reset();
        chip_host_reset_models();
        chip_serial_host_set_sink(6, console_sink, nullptr);
        chip_backup_host_set_state_dir(dir_.path());
        chip_flash_host_set_state_dir(dir_.path());
        board_bh1730_host_attach();
        board_bq25798_host_attach();
        board_bh1730_host_set_lux(100.0f);
        board_bh1730_host_set_ir_ratio(0.1f);
        early_core();
    }

    void TearDown() override {
        chip_i2c_host_set_bus_stuck(false);
        chip_i2c_host_set_nack(BOARD_BH1730_ADDRESS, false);
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, false);
        chip_backup_host_set_state_dir(nullptr);
        chip_flash_host_set_state_dir(nullptr);
    }

    static bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    StateDir dir_;
};

}  // namespace hal_fixture
