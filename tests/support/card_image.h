// The virtual device's memory card for mtools: the drive of the card image's first partition in a state
// folder (for tests and benches linked with scenario_support).
#pragma once

#include <device_session.h>

#include <string>

// The drive of either partition: 0 is the backup partition ("/bkp"), 1 the main one ("/ext").
inline std::string card_partition_drive(const std::string& state_dir, int index) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, index));
}

inline std::string card_drive(const std::string& state_dir) { return card_partition_drive(state_dir, 1); }
