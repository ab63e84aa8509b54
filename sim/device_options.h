// Command-line options of the virtual device and the wiring of the models they choose.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coproc_host.h"
#include "hostnet_links.h"

enum class DeviceTime {
    Real,     // follows the host clock
    Virtual,  // moves only when every task waits, jumping to the next deadline
    Stepped,  // virtual, paused at 0; moves only inside the control socket's run commands
};

struct DeviceOptions {
    std::string state_dir;  // what survives a restart: backup memory, RTC, OTP, memory card
    DeviceTime time = DeviceTime::Real;
    std::string control;         // the control socket ("" when none)
    std::string script;          // a script of timed control commands to replay
    double run_for_seconds = 0;  // stop cleanly after this much simulated time (0: run until stopped)
    bool sd_card = false;        // the memory card is an SD card instead of the board's eMMC
    uint32_t card_mib = 1024;    // size of a new memory card image (sparse)
    bool card_exfat = false;     // a new memory card image gets exFAT instead of FAT32
    bool card_given = false;     // --card, --card-size or --card-fs was on the command line
    bool card_size_given = false;
    bool card_fs_given = false;
    std::string oled_png;           // where to save the back display as it looks when the device stops
    std::string front_png;          // the front display as it looks when the device stops
    std::string front_raw;          // the front display's channel words when the device stops
    std::string audio_wav;          // where to save what the speaker played when the device stops
    std::string usb = "typec 500";  // what is plugged into the USB-C port (board_usb_host.h)
    float battery_percent = 80;     // the cell's charge; below 0: no battery
    float battery_celsius = 25;
    uint8_t switch_position = 0;  // the mode switch at start (nolt)
    std::string intercom_trace;   // every frame of the co-processor link, both ways, with its time
    // The co-processor's first switch report comes this much later (a slow start).
    uint32_t switch_delay_ms = 0;
    // The chip's random-number generator seeded with this, so stepped runs repeat its words.
    bool rng_seed_given = false;
    uint32_t rng_seed = 0;
    // Faults of the co-processor model from power-on, each with its argument.
    std::vector<std::pair<coproc::Fault, uint32_t>> coproc_faults;
    std::vector<coproc::WifiAp> wifi_aps;    // access points in the co-processor's range
    std::vector<hostnet::Forward> forwards;  // 127.0.0.1 ports forwarded to the device's USB or Wi-Fi side
    std::vector<hostnet::Forward> connects;  // the device's outgoing ports mapped to other 127.0.0.1 ports
    std::vector<std::string> dns_names;      // names the Wi-Fi network's name server resolves to the host
    std::string tls_key_dir;                 // the co-processor's TLS key files ("": its own chain)
    bool window = false;                     // the live window of both displays and the keys
    bool stage_exit = false;                 // the update stage model ends the run after its entry line
    bool help = false;
};

// False with a message for an unknown option or a bad value.
bool device_options_parse(int argc, char** argv, DeviceOptions* options, std::string* error);
const char* device_options_usage();
// nolt, status, off, apps, settings or the digits 0-4.
bool device_switch_position_parse(const char* text, uint8_t* position);

// Puts the board's chips on their buses and points the models that keep state at the state folder;
// false with a message when the memory card image cannot be opened. The card of an existing device
// stays what it was made: --card, --card-size and --card-fs that ask for something else then get a
// line on stderr saying they are ignored.
bool device_models_attach(const DeviceOptions& options, std::string* error);

// The world outside the chip as it stands now: the switch, the light, the battery's charge and
// temperature, what is plugged into USB (or on its way in), whether the computer left the cable, the
// card's armed faults, the access points in range, the names the Wi-Fi network resolves and the
// co-processor's faults, its boot loader's too. Kept in the environment for the
// image a reset starts, whose device_models_attach takes it in place of what the options say, as a
// desk keeps its world through a reset of the chip.
void device_world_hand_over();

// Writes the outputs the options ask for (the display picture, the audio); a line on stderr for each
// one that cannot be written, and false then.
bool device_models_save_outputs(const DeviceOptions& options);

// The longest --run-for: its nanoseconds fit in 64 bits.
constexpr double kDeviceRunForMaxSeconds = 18446744073.0;
