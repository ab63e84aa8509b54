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
// Replaces (or adds) a value of the information list; sent from the next link start.
void set_info_value(const std::string& key, const std::string& value);

// Wi-Fi (coproc_wifi.cpp).
void wifi_attach(const Config& config);
void wifi_power_on();
void wifi_receive(uint8_t channel, const uint8_t* data, size_t size);

// Boot loader on USART2 (coproc_bootloader.cpp).
void bootloader_attach(const Config& config);
void bootloader_detach();
void bootloader_start();     // a reset ended with the boot strap low
void bootloader_stop();      // the reset line went low
void bootloader_power_on();  // a normal start: an installed stack image's version takes effect
// A "bl-..." fault of the `coproc fault` row: false with why when the text is none; applied only
// when apply is set.
bool bootloader_fault(const std::string& text, bool apply, std::string* why);
void bootloader_faults_clear();

// The shell's output to the firmware (channel Cli).
void cli_write(const std::string& text);
// Radio test programs of the shell (coproc_per.cpp): a shell line, true when a program took it;
// reset ends a running program (attach, power-on, a new or ended shell).
bool per_shell_line(const std::string& line);
void per_shell_reset();

}  // namespace coproc::far_end
