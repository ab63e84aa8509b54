// The link service on the hardware layer with the co-processor model on the other end of USART1, in
// virtual time: the frames both ways recorded, the log captured.
//
//   link_fixture::run(config, [](Intercom* intercom) { ... });  // body in a thread "Test"
#pragma once

#include <coproc_host.h>
#include <intercom.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace link_fixture {

struct Frame {
    coproc::Direction direction;
    uint64_t time_ns;
    std::vector<uint8_t> bytes;  // as on the line (1024 unless a byte was dropped)

    uint8_t channel() const { return bytes[0]; }
    uint16_t size() const { return static_cast<uint16_t>(bytes[1] | (bytes[2] << 8)); }
    std::vector<uint8_t> payload() const {
        return {bytes.begin() + 3, bytes.begin() + 3 + std::min<size_t>(size(), 1019)};
    }
};

// Runs the model (attached with config, then the faults) and the link service; the body gets the
// record once the service has created it. Faults take effect from power-on.
struct Fault {
    coproc::Fault fault;
    uint32_t argument;
};
void run(const coproc::Config& config, std::vector<Fault> faults, std::function<void(Intercom*)> body);
inline void run(std::function<void(Intercom*)> body) { run(coproc::Config{}, {}, std::move(body)); }

// Waits (polling each ms) until the link state is the given one; false after timeout_ms.
bool wait_status(Intercom* intercom, IntercomStatus status, uint32_t timeout_ms);
IntercomStatus status(Intercom* intercom);

// Frames recorded so far, in order, optionally only one direction and channel (-1: all channels).
std::vector<Frame> frames(coproc::Direction direction, int channel = -1);

// Log text written since the last take.
std::string log_take();

// The simulated time in ms.
uint64_t now_ms();

}  // namespace link_fixture
