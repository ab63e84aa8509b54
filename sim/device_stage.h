// The update stage model: what the device runs after the boot-time loader's jump into SRAM.
//
// On the host the copied image is data: the model never executes it. It checks how it was entered
// (interrupts off, SysTick stopped, every interrupt line disabled and none pending, the vector table
// base at SRAM, an initial stack pointer inside SRAM and a Thumb reset vector inside the image). A
// failed check ends the run with kDeviceExitStageEntry and a closing line naming it. A passed entry
// prints one console line (image size, CRC-32, stack pointer, entry) and appends it to stage.log in the
// state folder; with stop_after_entry the run ends there (kDeviceExitStageStopped).
//
// Then it installs, as a stage of our own design would, through the card's blocks (the FAT layer) and
// the flash controller:
// 1. The boot mode goes back to Update, so a power cut from here on enters the stage again.
// 2. The pointer, the manifest and "/ext/.update_session.json" are read; a missing or unreadable one
//    is logged and the stage sets Normal and resets with nothing installed.
// 3. With "do_update_u5_firmware" and an "updater_dfu" image: an active bank that holds the image
//    (same size and CRC-32) is kept; otherwise the other bank is erased, programmed page by page, its
//    trailer last, and read back.
// 4. A good copy: the bank-swap option bit is programmed and the option load resets the chip (the
//    only commit point; the next entry finds the image active). A bad copy leaves the active bank.
// 5. The pointer is removed (the session file stays), the boot mode set Normal, the result appended
//    to stage.log, and the chip reset.
// The co-processor and resource flags are only logged. Its lines go to the console and stage.log.
//
// Power cuts for tests (control rows): "stage fault cut-at copy N|verified|swapped|finished" stops
// everything after N more programmed pages or right after the step, and a card power cut that strikes
// the pointer's removal does the same: the console shows "power cut: STEP" and the CPU stands still,
// the controls answering, until a reset. The armed cut is kept in the state folder (stage.fault) until
// it strikes or "stage fault none". "flash image" shows both banks; "flash fault flip BYTE" makes a
// copy read back wrong.
#pragma once

#include <string>

constexpr int kDeviceExitStageEntry = 15;
constexpr int kDeviceExitStageStopped = 16;
constexpr int kDeviceExitNoFirmware = 17;

void device_stage_attach(const std::string& state_dir, bool stop_after_entry);

// The closing line's text for the run that ended in the stage model ("" when none did).
const std::string& device_stage_closing();

// The check of every reset: "" when the active bank holds a whole image record, else the closing line
// of a run that cannot start (exit kDeviceExitNoFirmware).
std::string device_stage_check_active_bank();
