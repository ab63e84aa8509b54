// A device left in the Update boot mode takes the update path once and then boots normally.
#include "device_run.h"

#include <chip_backup_host.h>
#include <kelo_hal_bus.h>
#include <kelo_hal_nvm.h>

#include <gtest/gtest.h>

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A device that has booted before, whose backup memory is then put into the Update boot mode as the
// updater leaves it. (The very first boot of a new device resets once for its option bytes.)
std::string state_in_update_mode() {
    std::string dir = device_new_state_dir();
    device_run({"--time", "virtual", "--run-for", "1", "--state", dir});
    chip_backup_host_set_state_dir(dir.c_str());
    kelo_hal_bus_init_early();
    kelo_hal_nvm_init_early();
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    chip_backup_host_save();
    return dir;
}

TEST(UpdateBoot, TakesTheUpdatePathOnceThenBootsNormal) {
    std::string dir = state_in_update_mode();
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "1", "--state", dir});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    // The update stage could not start: the entry point reset the chip, and the restarted firmware
    // found the Normal mode it had set before.
    EXPECT_EQ(count(run.closing, "reset: restarting the firmware"), 1u) << run.closing;
    EXPECT_EQ(count(run.console, "Startup complete"), 1u) << "the update path starts no thread";
    EXPECT_NE(run.console.find("Boot mode 0"), std::string::npos) << run.console;
    EXPECT_EQ(run.console.find("Boot mode 1"), std::string::npos);

    // The next start does not go through the update path again.
    DeviceRun again = device_run({"--time", "virtual", "--run-for", "1", "--state", dir});
    EXPECT_EQ(again.closing.find("reset:"), std::string::npos) << again.closing;
    EXPECT_NE(again.console.find("Boot mode 0"), std::string::npos);
}

}  // namespace
