// The virtual device's memory card for mtools: the drive of the card image's first partition in a state
// folder (for tests and benches linked with scenario_support).
#pragma once

#include <device_session.h>

#include <string>

inline std::string card_drive(const std::string& state_dir) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, 1));
}
