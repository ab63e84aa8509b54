// Inside the co-processor model: what the link core offers the far ends kept in files of their own,
// and the hooks it calls in them. Every call runs with the chip models' lock held (a received frame,
// an alarm or a host call that took chip::HostAccess).
#pragma once

#include "coproc_host.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace coproc::far_end {

// Queues a frame on the channel; it leaves once the firmware has announced the channel.
void send(uint8_t channel, const uint8_t* payload, size_t size);
// Changes at every power-on and reset: an alarm set under one generation does nothing under another.
uint32_t generation();
bool link_up();
// A value of the information list ("unknown" when missing).
std::string info_value(const std::string& key);

// Wi-Fi (coproc_wifi.cpp).
void wifi_attach(const Config& config);
void wifi_power_on();
void wifi_receive(uint8_t channel, const uint8_t* data, size_t size);

}  // namespace coproc::far_end
