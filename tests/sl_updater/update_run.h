// One updater run (or probe) against the co-processor model's boot loader, with the image on a card
// image: what the dialogue tests and the upload benchmark share.
#pragma once

#include <board_fixture.h>
#include <chip_host.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <rtos_host.h>
#include <storage_fixture.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sl_updater.h"

namespace update_run {
using Bytes = std::vector<uint8_t>;

struct Progress {
    SlUpdaterProgressPhase phase;
    uint8_t percent;
    uint64_t time_ns;
};

inline std::vector<Progress> g_progress;

inline void on_progress(SlUpdaterProgressPhase phase, uint8_t percent, void*) {
    g_progress.push_back({phase, percent, rtos_host_time_ns()});
}

// An RPS image: the version fields at 12 and 44, the rest a pattern with every byte value.
inline Bytes rps_image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; i++) image[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    const uint8_t fw[4] = {7, 3, 12, 2};       // build, security, minor, major
    const uint8_t ext[4] = {5, 1, 0xb, 0x1a};  // patch, customer id, ROM id, chip id
    std::memcpy(image.data() + 12, fw, 4);
    std::memcpy(image.data() + 44, ext, 4);
    return image;
}
inline constexpr const char* kImageVersion = "1ab.2.12.3.5.1.7";

inline void write_file(Storage* storage, const char* path, const Bytes& data) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
    ASSERT_TRUE(storage_file_close(file));
    storage_file_free(file);
}

struct Outcome {
    bool result = false;
    uint64_t ms = 0;  // virtual time of the whole run
    std::string log;
    coproc::BootloaderStatus status;
    std::string nwp_version;
};

struct Options {
    std::vector<std::string> faults;
    uint32_t install_ms = 2000;
    size_t image_size = 20000;
    uint8_t throttle = 0;
    uint8_t install_timeout_s = 5;
    bool probe = false;
    std::string* version = nullptr;
    std::function<void()> during;  // after the model is attached, before the run
};

// Runs one update (or probe) on the card's image; false when the test ran in a child process.
inline bool run_update(const Options& o, Outcome* out) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    g_progress.clear();
    return storage_fixture::run(card, [&](Storage* storage) {
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        coproc::Config config;
        config.bootloader_install_ms = o.install_ms;
        coproc::attach(config);
        for (const std::string& f : o.faults) {
            std::string why;
            ASSERT_TRUE(coproc::bootloader_fault_set(f, &why)) << why;
        }
        write_file(storage, "/ext/nwp.rps", rps_image(o.image_size));
        if (o.during) o.during();
        storage_fixture::log_take();
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, on_progress, nullptr);
        uint64_t start = rtos_host_time_ns();
        if (o.probe) {
            KeloString* version = kelo_string_alloc();
            out->result = sl_update_probe(updater, o.throttle, version);
            if (o.version) *o.version = kelo_string_get_cstr(version);
            kelo_string_free(version);
        } else {
            out->result = sl_updater_run(updater, "/ext/nwp.rps", true, o.install_timeout_s, o.throttle);
        }
        out->ms = (rtos_host_time_ns() - start) / 1000000u;
        sl_updater_free(updater);
        kelo_delay_ms(100);  // the co-processor's normal start after the run
        out->log = storage_fixture::log_take();
        out->status = coproc::bootloader_status();
        out->nwp_version = coproc::info_value("sl_nwp_firmware");
        coproc::detach();
    });
}

}  // namespace update_run
