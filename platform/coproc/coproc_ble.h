// The BLE far end of the co-processor model (link channel 5); what the link core offers it is in
// coproc_far_end.h. Only the model's own sources include this header.
//
// The far end plays the co-processor's BLE stack with its GATT server and, through the `phone ...`
// rows, the phone that connects to it. Its frames are laid out from the wire format (not shared with
// the firmware). The bonded phones live in a JSON file when a path is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace coproc {

namespace ble {
// From attach: where the bonds live ("" keeps them in memory), loaded now.
void attach(const std::string& state_path);
// Each power-up of the co-processor: the stack is down, no phone connected, the GATT values gone.
void power_on();
// A frame of channel 5 from the firmware.
void receive(const uint8_t* data, size_t size);
}  // namespace ble

}  // namespace coproc
