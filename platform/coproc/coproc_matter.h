// The Matter far end of the co-processor model (link channel 8); what the link core offers it is in
// coproc_far_end.h. Only the model's own sources include this header.
//
// The far end plays the co-processor's Matter stack and, through the `controller ...` rows, the
// smart-home controller that drives it. Its records are 538-byte frames, laid out from the wire format
// (not shared with the firmware). What a stack keeps across power cycles (fabrics, switch state,
// start-up mode) lives in a JSON file when a path is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace coproc {

namespace matter {
// From attach: where the stack's lasting state lives ("" keeps it in memory), loaded now.
void attach(const std::string& state_path);
// Each power-up of the co-processor: the stack is down until the firmware starts it again, and the
// switch takes its start-up state.
void power_on();
// A record of channel 8 from the firmware.
void receive(const uint8_t* data, size_t size);
}  // namespace matter

}  // namespace coproc
