// The update stage model: what the device runs after the boot-time loader's jump into SRAM.
//
// On the host the copied image is data: the model never executes it. It checks how it was entered
// (interrupts off, SysTick stopped, every interrupt line disabled and none pending, the vector table
// base at SRAM, an initial stack pointer inside SRAM and a Thumb reset vector inside the image). A
// failed check ends the run with kDeviceExitStageEntry and a closing line naming it. A passed entry
// prints one console line (image size, CRC-32, stack pointer, entry), appends it to stage.log in the
// state folder, and resets the chip; with stop_after_entry the run ends there instead
// (kDeviceExitStageStopped).
#pragma once

#include <string>

constexpr int kDeviceExitStageEntry = 15;
constexpr int kDeviceExitStageStopped = 16;

void device_stage_attach(const std::string& state_dir, bool stop_after_entry);

// The closing line's text for the run that ended in the stage model ("" when none did).
const std::string& device_stage_closing();
