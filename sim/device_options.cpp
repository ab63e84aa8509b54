/*
 * Turns the command line into a DeviceOptions, builds the simulated board from it and writes the
 * requested pictures and sound when the device stops. The options describe the world of a fresh
 * start. Before a reset, device_world_hand_over writes the live state of that world, one item a
 * line, into an environment variable; device_models_attach then reads it back through take_world
 * and lets it replace the matching options. Writer and reader therefore have to agree on keys,
 * word order and encoding. The kind of memory card is kept in a small file beside its image and
 * outlasts both sorts of start.
 */
#include "device_options.h"

#include "board_bh1730_host.h"
#include "board_bq25798_host.h"
#include "board_card_host.h"
#include "board_led_matrix_host.h"
#include "board_ns4168_host.h"
#include "board_power_host.h"
#include "board_ssd1320_host.h"
#include "board_usb_computer_host.h"
#include "board_usb_host.h"
#include "chip_backup_host.h"
#include "chip_flash_host.h"
#include "chip_host.h"
#include "coproc_host.h"
#include "dns_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>

#ifndef VANTREL_DEFAULT_STATE_DIR
// Used when the build names no folder of its own; device_options_parse starts from it, and --state
// replaces it.
#define VANTREL_DEFAULT_STATE_DIR "state"
#endif

// One literal, joined from its pieces by the compiler. The ranges and word lists are typed out by
// hand and not derived from the checks in device_options_parse, so a changed limit or a new word
// has to be changed here, in the check and in the error message.
const char* device_options_usage() {
    return "usage: vantrel-device [options]\n"
           "  --state DIR          state folder (default: state/ in the checkout); a new folder is a\n"
           "                       factory-new device\n"
           "  --time real|virtual|stepped\n"
           "                       real time follows the host clock (default); virtual time moves only\n"
           "                       when every task waits; stepped time is virtual time that starts\n"
           "                       paused at 0 and moves only inside the control socket's run commands\n"
           "  --control PATH|none  the control socket (default: control.sock in the state folder); in\n"
           "                       virtual time the clock still runs by itself, as fast as the host\n"
           "                       allows, and commands land at whatever time it reached (only a device\n"
           "                       with nothing due at all waits for them instead of reporting a\n"
           "                       deadlock); for commands at exact moments use stepped time\n"
           "  --script FILE        replay timed control commands: lines \"AT COMMAND\", AT in simulated\n"
           "                       seconds, '#' starts a comment line; a bad line stops the device first\n"
           "  --run-for SECONDS    stop cleanly after this much simulated time\n"
           "  --card emmc|sd       the memory card of a new device (default: the board's eMMC)\n"
           "  --card-size MIB      size of a new memory card image, 300 to 32768 (default 1024)\n"
           "  --card-fs fat32|exfat  file systems of a new memory card image (default fat32)\n"
           "  --save-oled FILE     when the device stops, save the back display as a PNG (as seen,\n"
           "                       like snap back)\n"
           "  --save-front FILE    when the device stops, save the front display as a PNG (each channel\n"
           "                       mapped back through the gamma curve)\n"
           "  --save-front-raw FILE  the same as 72 x 16 x 3 16-bit little-endian channel words\n"
           "  --save-audio FILE    when the device stops, save what the speaker played as a WAV\n"
           "  --usb SOURCE         what is plugged into USB-C: none, typec 500|1500|3000 (default 500),\n"
           "                       pd 5,9,15 (fixed volts), pps, silent (never answers Power Delivery)\n"
           "  --battery PERCENT|absent  the battery's charge at start (default 80)\n"
           "  --battery-temp CELSIUS    the battery's temperature (default 25)\n"
           "  --switch POSITION    the mode switch at start: nolt, status, off, apps, settings or 0-4\n"
           "                       (default nolt)\n"
           "  --switch-delay MS    the co-processor reports the switch MS after the link is up (a slow\n"
           "                       start; default 0, at most 600000)\n"
           "  --rng-seed N         seed the chip's random-number generator with N (0 to 4294967295), so\n"
           "                       runs in stepped time repeat its numbers (default: a host seed)\n"
           "  --intercom-trace FILE  write every frame of the co-processor link, both ways, with its\n"
           "                       time\n"
           "  --coproc-fault FAULT the co-processor misbehaves from power-on (repeatable): no-presence,\n"
           "                       wrong-echo, junk-echo, cts-high-after:K, crc-error:K, oversize:K,\n"
           "                       drop-byte:K (the K-th frame it sends), silent-channel:N, nack-write:K\n"
           "  --wifi-ap SSID,SECURITY[,PASSPHRASE[,RSSI[,CHANNEL]]]  an access point in the\n"
           "                       co-processor's range (repeatable; security: open, wpa, wpa2, wep,\n"
           "                       wpa_wpa2_mixed, wpa3, wpa3_transition, unsupported; RSSI in dBm,\n"
           "                       default -50; channel default 6; SECURITY-nodhcp: no lease)\n"
           "  --forward LINK:PORT[=HOSTPORT]  connections to 127.0.0.1:HOSTPORT go to PORT of the\n"
           "                       device (repeatable; LINK usb or wifi; without HOSTPORT a free one\n"
           "                       is chosen); prints \"Forward 127.0.0.1:HOSTPORT -> LINK:PORT\"\n"
           "  --connect LINK:PORT=HOSTPORT  the device's TCP connections to PORT of the link's host\n"
           "                       address (10.0.2.2 on wifi, 10.0.4.21 on usb) go to 127.0.0.1:HOSTPORT\n"
           "                       (repeatable); prints \"Connect LINK:PORT -> 127.0.0.1:HOSTPORT\"\n"
           "  --connect wifi:ADDR:PORT=HOSTPORT  the device's TCP and UDP to ADDR:PORT, another address\n"
           "                       of the Wi-Fi network (10.0.2.50), go to 127.0.0.1:HOSTPORT (repeatable);\n"
           "                       prints \"Connect wifi:ADDR:PORT -> 127.0.0.1:HOSTPORT\"\n"
           "  --dns NAME           NAME resolves to 10.0.2.2, the host's loopback, on the Wi-Fi network\n"
           "                       (repeatable; every other name gets \"no such name\")\n"
           "  --tls-key DIR        the co-processor's TLS client key: DIR/device.key, DIR/device.crt and\n"
           "                       DIR/intermediate.crt (PEM); default: a chain of its own made once in\n"
           "                       the state folder's coproc_tls/ (root.crt there is what peers trust)\n"
           "  --window             show both displays in a live window (needs a display server): the\n"
           "                       LED matrix as round LEDs and the OLED in grey, scaled up; keys:\n"
           "                       Enter OK, Backspace Back, Space Start, 1-5 the mode switch (nolt,\n"
           "                       status, off, apps, settings), Down or the wheel towards you the\n"
           "                       encoder's step to the next row, Up or the wheel away back;\n"
           "                       closing the window quits\n"
           "  --stage-exit         the update stage model ends the run after its entry line (exit 16)\n"
           "                       instead of resetting the chip\n"
           "  --help               this text\n"
           "Controls: tools/ctl sends commands to the socket, one a line, and prints each answer (\"ok\"\n"
           "and its result, or \"error: WHY\"); tools/ctl help lists them. For example:\n"
           "  tools/run --time stepped &\n"
           "  tools/ctl run-until 60 Startup complete; tools/ctl lux 300; tools/ctl run 2\n"
           "  tools/ctl snap back back.png; tools/ctl quit\n"
           "Assets: a new memory card gets the asset bundle (fonts, images, animations, sounds, Lottie\n"
           "files, the battery calibration) on both partitions. The build renders it from the list\n"
           "assets/bundle.json with its own tools (tools/assets, tools/fontgen) into build/default/assets/\n"
           "bundle; edit the list and build again to regenerate it. The fonts come from Debian's X11 bitmap\n"
           "fonts and the CA certificates from ca-certificates: /ext/shared/NOTICE lists them with their\n"
           "licences. An existing card keeps its files: a new state folder gets the new bundle. A new card\n"
           "also carries the build's recovery bundle in /bkp/recovery (build/default/recovery/bundle: the\n"
           "factory firmware, the assets of /ext as resources.tar), which a factory reset installs.\n"
           "Standard output is the console; the closing line and its exit status go to standard error:\n"
           "  0 stopped by --run-for, quit or the user, 2 did not start (a bad option or script line, a\n"
           "  state folder that cannot be used or is in use, a card image that cannot be opened, a control\n"
           "  socket that cannot be made, --window without a display), 3 stopped but an output could not\n"
           "  be saved, 10 halted after a crash report, 11 every task waits for ever, 13 jumped to the boot\n"
           "  loader, 14 powered off, 15 the update stage refused how it was entered, 16 stopped in the\n"
           "  update stage (--stage-exit), 17 no whole firmware in the running flash bank. A reset restarts\n"
           "  the firmware; the world outside the chip (the switch, the light, the battery, USB and the\n"
           "  computer on it, the card's armed faults, the access points, the Wi-Fi names, the co-processor's\n"
           "  faults) stays as the controls left it, and the options above give only a new start's world.\n";
}

// Stops at the first bad option with its reason in *error; the options read before it stay filled
// in, so *options is of use only after true. A plain option given twice keeps its last value,
// while the repeatable ones (--wifi-ap, --forward, --connect, --dns, --coproc-fault) add to their
// lists. --help does not end the loop, so a bad option after it still fails.
bool device_options_parse(int argc, char** argv, DeviceOptions* options, std::string* error) {
    options->state_dir = VANTREL_DEFAULT_STATE_DIR;
    // Kept apart from options->control until the loop is over, because the default path lies in
    // the state folder and --state may come later on the command line.
    std::string control;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It is taken whatever it looks like: in "--state --window" the folder is "--window". Null
        // means the command line ended, with *error already set.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            options->help = true;
        } else if (!strcmp(arg, "--window")) {
            options->window = true;
        } else if (!strcmp(arg, "--stage-exit")) {
            options->stage_exit = true;
        } else if (!strcmp(arg, "--state")) {
            const char* v = value(arg);
            if (!v) return false;
            // An empty word can reach this point, for example from an unset shell variable in
            // quotes, and would put the state files at the root of the file system.
            if (!*v) {
                *error = "--state needs a folder";
                return false;
            }
            options->state_dir = v;
        } else if (!strcmp(arg, "--time")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!strcmp(v, "real")) {
                options->time = DeviceTime::Real;
            } else if (!strcmp(v, "virtual")) {
                options->time = DeviceTime::Virtual;
            } else if (!strcmp(v, "stepped")) {
                options->time = DeviceTime::Stepped;
            } else {
                *error = std::string("--time takes real, virtual or stepped, not ") + v;
                return false;
            }
        } else if (!strcmp(arg, "--control") || !strcmp(arg, "--script")) {
            const char* v = value(arg);
            if (!v) return false;
            // An empty --control must be refused here, because after the loop an empty string
            // means that the option was not given and would quietly choose the default socket. An
            // empty --script would look like no script in the same way.
            if (!*v) {
                *error = std::string(arg) + " needs a file name";
                return false;
            }
            (!strcmp(arg, "--control") ? control : options->script) = v;
        } else if (!strcmp(arg, "--run-for")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            // end == v means that no number was read, and a character left at *end refuses "10s".
            // Writing the test as !(seconds > 0) also refuses a NaN, for which each comparison is
            // false.
            double seconds = strtod(v, &end);
            // Finite, and its nanoseconds fit in 64 bits (inf or 1e30 would end the run at once).
            if (end == v || *end || !(seconds > 0) || !std::isfinite(seconds) || seconds > kDeviceRunForMaxSeconds) {
                *error = std::string("--run-for takes a positive number of seconds up to 18446744073, not ") + v;
                return false;
            }
            options->run_for_seconds = seconds;
        } else if (!strcmp(arg, "--card")) {
            const char* v = value(arg);
            if (!v) return false;
            if (strcmp(v, "emmc") && strcmp(v, "sd")) {
                *error = std::string("--card takes emmc or sd, not ") + v;
                return false;
            }
            options->sd_card = !strcmp(v, "sd");
            // The given flags let device_models_attach tell an explicit choice from a default, so
            // that it warns only about an option somebody typed.
            options->card_given = true;
        } else if (!strcmp(arg, "--card-size")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            long mib = strtol(v, &end, 10);
            // The lower bound comes from BOARD_CARD_FORMATTED_MIN_SIZE, turned from bytes into MiB
            // by the shift, while the message spells out 300; a change of the constant needs the
            // text changed too. A number too large for long comes back from strtol as the largest
            // long and fails the upper bound.
            if (end == v || *end || mib < static_cast<long>(BOARD_CARD_FORMATTED_MIN_SIZE >> 20) || mib > 32768) {
                *error = std::string("--card-size takes a size in MiB from 300 to 32768, not ") + v;
                return false;
            }
            options->card_mib = static_cast<uint32_t>(mib);
            options->card_size_given = true;
        } else if (!strcmp(arg, "--card-fs")) {
            const char* v = value(arg);
            if (!v) return false;
            if (strcmp(v, "fat32") && strcmp(v, "exfat")) {
                *error = std::string("--card-fs takes fat32 or exfat, not ") + v;
                return false;
            }
            options->card_exfat = !strcmp(v, "exfat");
            options->card_fs_given = true;
        } else if (!strcmp(arg, "--save-oled") || !strcmp(arg, "--save-audio") || !strcmp(arg, "--save-front") ||
                   !strcmp(arg, "--save-front-raw")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!*v) {
                *error = std::string(arg) + " needs a file name";
                return false;
            }
            // The four options differ only in the field they fill. The last branch needs no test
            // of its own, since the condition above lets just these four in, so a fifth option has
            // to be added in both places.
            std::string* target = !strcmp(arg, "--save-oled")    ? &options->oled_png
                                  : !strcmp(arg, "--save-audio") ? &options->audio_wav
                                  : !strcmp(arg, "--save-front") ? &options->front_png
                                                                 : &options->front_raw;
            *target = v;
        } else if (!strcmp(arg, "--usb")) {
            const char* v = value(arg);
            if (!v) return false;
            // Parsed here only to refuse a bad word early. The text itself is stored, and
            // device_models_attach parses it again on a fresh start.
            BoardUsbSource source;
            const char* why = nullptr;
            if (!board_usb_host_parse(v, &source, &why)) {
                *error = std::string("--") + why + ", not " + v;
                return false;
            }
            options->usb = v;
        } else if (!strcmp(arg, "--battery") || !strcmp(arg, "--battery-temp")) {
            // Both battery options share this branch, and this flag picks the range, the message
            // and the field. "absent" belongs to --battery alone; after --battery-temp it goes on
            // to the number test and is refused.
            bool temperature = !strcmp(arg, "--battery-temp");
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            double number = strtod(v, &end);
            if (!temperature && !strcmp(v, "absent")) {
                // A charge below zero stands for no battery. The number test below lets no
                // negative charge through, so the mark cannot be typed by hand;
                // device_models_attach looks for it, and the reset's hand-over uses the same mark.
                options->battery_percent = -1;
            } else if (end == v || *end ||
                       (temperature ? !(number >= -40 && number <= 100) : !(number >= 0 && number <= 100))) {
                *error = temperature ? std::string("--battery-temp takes degrees from -40 to 100, not ") + v
                                     : std::string("--battery takes a percent from 0 to 100 or absent, not ") + v;
                return false;
            } else {
                (temperature ? options->battery_celsius : options->battery_percent) = static_cast<float>(number);
            }
        } else if (!strcmp(arg, "--switch")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!device_switch_position_parse(v, &options->switch_position)) {
                *error = std::string("--switch takes nolt, status, off, apps, settings or 0-4, not ") + v;
                return false;
            }
        } else if (!strcmp(arg, "--switch-delay")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            // Overflow needs no errno test here: strtol then returns the largest or smallest long,
            // and both lie outside 0 to 600000.
            long ms = strtol(v, &end, 10);
            if (end == v || *end || ms < 0 || ms > 600000) {
                *error = std::string("--switch-delay takes milliseconds from 0 to 600000, not ") + v;
                return false;
            }
            options->switch_delay_ms = static_cast<uint32_t>(ms);
        } else if (!strcmp(arg, "--rng-seed")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            // strtoull reports overflow through errno and does not clear it on success, so an
            // older error would otherwise refuse a good seed.
            errno = 0;
            unsigned long long seed = strtoull(v, &end, 10);
            // The test for a minus is needed because strtoull accepts one and wraps the value
            // round: "-18446744073709551615" would come back as 1 and pass for a valid seed.
            if (end == v || *end || *v == '-' || errno || seed > UINT32_MAX) {
                *error = std::string("--rng-seed takes a number from 0 to 4294967295, not ") + v;
                return false;
            }
            // A flag of its own, because 0 is a valid seed and cannot stand for "not given".
            options->rng_seed_given = true;
            options->rng_seed = static_cast<uint32_t>(seed);
        } else if (!strcmp(arg, "--intercom-trace")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!*v) {
                *error = "--intercom-trace needs a file name";
                return false;
            }
            options->intercom_trace = v;
        } else if (!strcmp(arg, "--wifi-ap")) {
            const char* v = value(arg);
            if (!v) return false;
            // The parsed access point is stored, so the text is not read a second time; --forward,
            // --connect and --coproc-fault work the same way.
            coproc::WifiAp ap;
            std::string why;
            if (!coproc::wifi_ap_parse(v, &ap, &why)) {
                *error = "--wifi-ap: " + why;
                return false;
            }
            options->wifi_aps.push_back(ap);
        } else if (!strcmp(arg, "--forward")) {
            const char* v = value(arg);
            if (!v) return false;
            hostnet::Forward forward;
            std::string why;
            if (!hostnet::forward_parse(v, &forward, &why)) {
                *error = "--forward: " + why;
                return false;
            }
            options->forwards.push_back(forward);
        } else if (!strcmp(arg, "--connect")) {
            const char* v = value(arg);
            if (!v) return false;
            hostnet::Forward connect;
            std::string why;
            if (!hostnet::connect_parse(v, &connect, &why)) {
                *error = "--connect: " + why;
                return false;
            }
            options->connects.push_back(connect);
        } else if (!strcmp(arg, "--dns")) {
            const char* v = value(arg);
            if (!v) return false;
            std::string why;
            // normalise is used only as a test, with an empty result meaning a bad name. The name
            // goes into the list as it was typed.
            if (hostnet::DnsTable::normalise(v, &why).empty()) {
                *error = std::string("--dns ") + v + ": " + why;
                return false;
            }
            options->dns_names.push_back(v);
        } else if (!strcmp(arg, "--tls-key")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!*v) {
                *error = "--tls-key needs a folder";
                return false;
            }
            options->tls_key_dir = v;
        } else if (!strcmp(arg, "--coproc-fault")) {
            const char* v = value(arg);
            if (!v) return false;
            coproc::Fault fault;
            uint32_t argument;
            std::string why;
            if (!coproc::fault_parse(v, &fault, &argument, &why)) {
                *error = "--coproc-fault: " + why;
                return false;
            }
            options->coproc_faults.emplace_back(fault, argument);
        } else {
            *error = std::string("unknown option ") + arg;
            return false;
        }
    }
    // From here on an empty control path means no socket. With no --control and "--state box" the
    // path is "box/control.sock"; "none" gives the empty path; other text is taken as the path
    // itself.
    options->control = control.empty() ? options->state_dir + "/control.sock" : control == "none" ? "" : control;
    // Stepped time moves only inside commands from the socket, so without one the device would
    // stay at 0 for ever. The test has to follow the line above, which turns "none" into the empty
    // path.
    if (options->time == DeviceTime::Stepped && options->control.empty()) {
        *error = "--time stepped needs the control socket to move time (not --control none)";
        return false;
    }
    return true;
}

// Accepts a name or its index, so "apps" and "3" both give 3. *position is left alone when the
// text is neither, and the order of kNames is what fixes the numbers.
bool device_switch_position_parse(const char* text, uint8_t* position) {
    static const char* const kNames[] = {"nolt", "status", "off", "apps", "settings"};
    for (uint8_t i = 0; i < 5; i++) {
        // The test of text[1] keeps longer numbers out: "12" starts like position 1 but does not
        // end there.
        if (!strcmp(text, kNames[i]) || (text[0] == '0' + i && text[1] == 0)) {
            *position = i;
            return true;
        }
    }
    return false;
}

namespace {

// Written by device_world_hand_over and read by take_world; it carries the world across the
// restart because the environment survives a program being executed again.
constexpr const char* kWorldVariable = "VANTREL_WORLD";

// Makes one word without blanks or line breaks from arbitrary bytes, as take_world splits lines at
// white space. "AB" becomes "x4142", and a name with a space in it stays a single word.
std::string hex(const void* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "x";  // never empty, so that an empty value still is a word
    for (size_t i = 0; i < size; i++) {
        uint8_t byte = static_cast<const uint8_t*>(data)[i];
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string hex(const std::string& text) { return hex(text.data(), text.size()); }

// Reverses hex. The length must be odd, one for the x and two for each byte, and only lower-case
// digits are taken, since hex writes no others. "x4142" gives "AB" and "x" gives an empty string.
// After false, *bytes may hold the part read so far.
bool unhex(const std::string& text, std::string* bytes) {
    if (text.empty() || text[0] != 'x' || text.size() % 2 != 1) return false;
    bytes->clear();
    for (size_t i = 1; i < text.size(); i += 2) {
        auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        *bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Copies the raw bytes of a struct back, so T must be a plain struct without pointers, which would
// mean nothing in the restarted program. The size test refuses bytes written for a struct of
// another size, and *value is then left unchanged.
template <typename T>
bool unhex_struct(const std::string& text, T* value) {
    std::string bytes;
    if (!unhex(text, &bytes) || bytes.size() != sizeof(T)) return false;
    std::memcpy(value, bytes.data(), sizeof(T));
    return true;
}

// The world a reset handed over, beside what it replaces in the options.
struct World {
    // These defaults matter on a fresh start too: device_models_attach looks at usb_data_off
    // without asking first whether there was a reset.
    float lux = 0;
    BoardUsbSource usb{};
    bool usb_data_off = false;  // the computer on the cable went away
    BoardCardFaults card{};
    // The SSIDs of access points that are in options->wifi_aps as well; they are marked lost only
    // after the co-processor model is attached with that list.
    std::vector<std::string> lost_aps;
    std::vector<std::string> bootloader_faults;
};

// Takes the world a reset handed over into the options; false when there is none (a fresh start).
bool take_world(DeviceOptions* options, World* world, std::string* error) {
    // False is returned for a fresh start and for a bad line alike. Only the bad line sets *error,
    // so the caller has to look at the text and not just at the result.
    const char* text = getenv(kWorldVariable);
    if (!text) return false;
    // The stream takes its own copy of the text, which has to happen before unsetenv, as the
    // pointer from getenv may not be used after that.
    std::istringstream in(text);
    // Removed once read, so that programs started from this one do not inherit an old world.
    unsetenv(kWorldVariable);
    // These lists are replaced, not extended. A reset restarts the program with the same options,
    // so without clearing, an access point from the command line would be there twice, once from
    // its option and once from the hand-over.
    options->wifi_aps.clear();
    options->dns_names.clear();
    options->coproc_faults.clear();
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, a, b, c;
        words >> key;
        // Each branch reports through ok, and the single test after the chain builds the message.
        // A branch may therefore store a half-read value, as the whole start is given up when ok
        // is false.
        bool ok = true;
        if (key == "switch") {
            int position = -1;
            ok = static_cast<bool>(words >> position) && position >= 0 && position <= 4;
            options->switch_position = static_cast<uint8_t>(position);
        } else if (key == "lux") {
            ok = static_cast<bool>(words >> world->lux);
        } else if (key == "battery") {
            // The charge comes first, then the temperature. "battery -1 25" is a device without a
            // battery, with the mark that --battery absent uses.
            ok = static_cast<bool>(words >> options->battery_percent >> options->battery_celsius);
        } else if (key == "usb") {
            ok = words >> a && unhex_struct(a, &world->usb);
        } else if (key == "usb-data-off") {
            int off = 0;
            ok = static_cast<bool>(words >> off);
            world->usb_data_off = off != 0;
        } else if (key == "card") {
            ok = words >> a && unhex_struct(a, &world->card);
        } else if (key == "ap") {
            coproc::WifiAp ap;
            int nodhcp = 0, lost = 0;
            // The order of the words must be that of device_world_hand_over. "ap x4142 x6f70656e x
            // -50 6 0 0" is the point "AB" with security "open", no passphrase, -50 dBm, channel
            // 6, leases given and not lost.
            ok = words >> a >> b >> c >> ap.rssi >> ap.channel >> nodhcp >> lost && unhex(a, &ap.ssid) &&
                 unhex(b, &ap.security) && unhex(c, &ap.passphrase);
            ap.nodhcp = nodhcp != 0;
            options->wifi_aps.push_back(ap);
            if (lost) world->lost_aps.push_back(ap.ssid);
        } else if (key == "dns") {
            std::string name;
            ok = words >> a && unhex(a, &name);
            options->dns_names.push_back(name);
        } else if (key == "coproc-fault") {
            int fault = -1;
            // Faults travel as the number of their enum value, so the numbering has to be the same
            // in the program that wrote the line and the one that reads it.
            uint32_t argument = 0;
            ok = static_cast<bool>(words >> fault >> argument) && fault >= 0;
            options->coproc_faults.emplace_back(static_cast<coproc::Fault>(fault), argument);
        } else if (key == "bootloader-fault") {
            // Read without hex, as it is written, so the name of such a fault has to be a single
            // word.
            ok = static_cast<bool>(words >> a);
            world->bootloader_faults.push_back(a);
        } else {
            // An unknown key stops the start instead of being skipped, so a key added to
            // device_world_hand_over needs its branch here as well.
            ok = false;
        }
        if (!ok) {
            *error = "the world handed over by the reset holds a bad line: " + line;
            return false;
        }
    }
    return true;
}

}  // namespace

// Asks the running models and not the options, so what the controls changed since the start is
// kept. It has to run before the program is executed again, while the models still hold their
// state.
void device_world_hand_over() {
    std::ostringstream out;
    // Nine significant digits bring a float back exactly. With the stream's usual six, 16777216
    // would be written as 1.67772e+07 and come back as 16777200.
    out.precision(9);
    out << "switch " << static_cast<int>(coproc::switch_position_now()) << "\n";
    out << "lux " << board_bh1730_host_get_lux() << "\n";
    // A missing battery is written as a charge of -1, since the charge and its absence share one
    // field in the options.
    bool battery = board_power_host_get().battery_present;
    out << "battery " << (battery ? board_power_host_get_battery_charge() : -1.0f) << " "
        << board_power_host_get_battery_celsius() << "\n";
    // A source on its way in (a replug's gap, the first second after a row plugged it) is plugged in by
    // the time the new image looks.
    BoardUsbSource usb = board_usb_host_get_source_plugging();
    // The bytes of the struct go out as they lie in memory, which unhex_struct relies on when it
    // copies them back.
    out << "usb " << hex(&usb, sizeof usb) << "\n";
    // A suspended computer wakes at the device's reset and enumerates it anew; one that went away stays
    // away.
    out << "usb-data-off " << (board_usb_computer_host_get_data() == BoardUsbComputerDataOff) << "\n";
    BoardCardFaults card = board_card_host_faults();
    out << "card " << hex(&card, sizeof card) << "\n";
    // Lost access points are written too, with their flag, so that after the reset they still
    // exist and can be told apart from points that were never there.
    for (const auto& [ap, lost] : coproc::wifi_aps()) {
        out << "ap " << hex(ap.ssid) << " " << hex(ap.security) << " " << hex(ap.passphrase) << " " << ap.rssi << " "
            << ap.channel << " " << ap.nodhcp << " " << lost << "\n";
    }
    for (const std::string& name : hostnet::dns_names()) out << "dns " << hex(name) << "\n";
    for (const auto& [fault, argument] : coproc::faults_armed()) {
        out << "coproc-fault " << static_cast<int>(fault) << " " << argument << "\n";
    }
    for (const std::string& fault : coproc::bootloader_faults_armed()) out << "bootloader-fault " << fault << "\n";
    // The 1 replaces a value that is already set. An environment value cannot hold a NUL byte,
    // which is one more reason for names and structs to go through hex.
    setenv(kWorldVariable, out.str().c_str(), 1);
}

namespace {

// The kind of card a device was made with and the file system of its image, kept beside the image.
std::string card_kind_path(const DeviceOptions& options) { return options.state_dir + "/card.kind"; }

// The size of the device's card image; 0 when it has none yet.
uint64_t card_image_size(const DeviceOptions& options) {
    struct stat st;
    // A file that is there but empty also gives 0, so device_models_attach treats it like a device
    // without an image.
    return stat((options.state_dir + "/card.img").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Sets up storage first, then the board's parts, the co-processor and last the network links. On
// false, *error holds the reason, and the models attached up to that point stay attached.
bool device_models_attach(const DeviceOptions& given, std::string* error) {
    // A copy, because the world of a reset overwrites parts of it; the caller's options stay as
    // they were typed. Below, options already holds the right switch, battery, access points,
    // names and faults for both sorts of start.
    DeviceOptions options = given;
    World world;
    std::string bad_world;
    bool after_reset = take_world(&options, &world, &bad_world);
    if (!bad_world.empty()) {
        *error = bad_world;
        return false;
    }
    // Points into the copy's state_dir, so that string must not change for the rest of this
    // function.
    const char* dir = options.state_dir.c_str();
    chip_backup_host_set_state_dir(dir);
    // A new chip's factory firmware: the image of the recovery bundle the build made (a small record
    // named after the build), so that a factory reset finds the same firmware active.
    const std::string firmware_path = std::string(VANTREL_RECOVERY_BUNDLE_DIR) + "/firmware.bin";
    std::ifstream firmware_file(firmware_path, std::ios::binary);
    // Reads the whole file. The extra parentheses round the first iterator keep the line from
    // being taken as the declaration of a function. A file that is missing and one that is empty
    // both give an empty string, so the test below covers both.
    std::string factory((std::istreambuf_iterator<char>(firmware_file)), std::istreambuf_iterator<char>());
    if (factory.empty()) {
        *error = "cannot read the factory firmware " + firmware_path + " (build the recovery_bundle target)";
        return false;
    }
    chip_flash_host_set_factory_image(reinterpret_cast<const uint8_t*>(factory.data()), factory.size());
    chip_flash_host_set_state_dir(dir);
    BoardCardOptions card = board_card_host_default_options();
    bool sd = options.sd_card;
    uint64_t size = card_image_size(options);
    if (size > 0) {
        // What the device was made with stays; an option that asks for something else says so.
        std::string kind, fs;
        // If the record cannot be read both words stay empty, and the card counts as an eMMC with
        // FAT32.
        std::ifstream(card_kind_path(options)) >> kind >> fs;
        sd = kind == "sd";
        bool exfat = fs == "exfat";
        // Warns only when the option was typed and disagrees with the record; "--card-fs fat32" on
        // a FAT32 device says nothing. The start goes on in both cases.
        if (options.card_fs_given && options.card_exfat != exfat) {
            fprintf(stderr, "vantrel-device: --card-fs ignored: this device already has its memory card image (%s)\n",
                    exfat ? "exfat" : "fat32");
        }
        if (options.card_given && options.sd_card != sd) {
            fprintf(stderr, "vantrel-device: --card ignored: this device already has its memory card (%s)\n",
                    sd ? "sd" : "emmc");
        }
        // Compared in bytes. The cast has to come before the shift, because 32768 MiB is
        // 34359738368 bytes and does not fit in 32 bits. The message shifts back and so drops a
        // part of a MiB.
        if (options.card_size_given && (static_cast<uint64_t>(options.card_mib) << 20) != size) {
            fprintf(stderr,
                    "vantrel-device: --card-size ignored: this device already has its memory card image (%llu MiB)\n",
                    static_cast<unsigned long long>(size >> 20));
        }
    } else {
        // Written only while there is no image, from the options in force at that moment; later
        // starts read it above.
        std::ofstream(card_kind_path(options))
            << (sd ? "sd" : "emmc") << " " << (options.card_exfat ? "exfat" : "fat32") << "\n";
    }
    // Takes sd and not options.sd_card, so an existing card keeps its recorded kind whatever
    // --card says.
    card.type = sd ? BoardCardTypeSd : BoardCardTypeEmmc;
    card.size_bytes = static_cast<uint64_t>(options.card_mib) << 20;
    card.format = options.card_exfat ? BoardCardFormatExfat : BoardCardFormatFat32;
    card.bundle_dir = VANTREL_ASSET_BUNDLE_DIR;
    card.recovery_dir = VANTREL_RECOVERY_BUNDLE_DIR;
    if (!board_card_host_open(dir, &card)) {
        *error = "cannot open the memory card image in " + options.state_dir;
        return false;
    }
    if (options.rng_seed_given) chip_rng_host_seed(options.rng_seed);
    board_ssd1320_host_attach();
    board_led_matrix_host_attach();
    board_ns4168_host_attach();
    board_bh1730_host_attach();
    // The negative mark has to be tested before the value is used as a charge.
    if (options.battery_percent < 0) {
        board_power_host_set_battery(false, 0, 0);
    } else {
        board_power_host_set_battery_charge(options.battery_percent);
    }
    board_power_host_set_battery_celsius(options.battery_celsius);
    BoardUsbSource source;
    // After a reset the handed-over source wins over --usb, which describes only a new start. The
    // option's text is then not parsed again.
    if (after_reset) {
        source = world.usb;
    } else if (!board_usb_host_parse(options.usb.c_str(), &source, nullptr)) {
        *error = "--usb " + options.usb + ": not a source";
        return false;
    }
    board_usb_host_attach(&source);
    // Follows the attach of the USB model. On a fresh start the flag is false, so this line does
    // nothing.
    if (world.usb_data_off) board_usb_computer_host_set_data(BoardUsbComputerDataOff);
    board_bq25798_host_attach();
    coproc::Config coproc_config;
    // These files lie in the state folder, so what the co-processor remembers belongs to this one
    // device and another --state starts with its own.
    coproc_config.user_data_path = options.state_dir + "/coproc_user_data.bin";
    coproc_config.matter_state_path = options.state_dir + "/coproc_matter.json";
    coproc_config.ble_state_path = options.state_dir + "/coproc_ble.json";
    coproc_config.switch_position = options.switch_position;
    coproc_config.switch_delay_ms = options.switch_delay_ms;
    coproc_config.trace_path = options.intercom_trace;
    coproc_config.wifi_aps = options.wifi_aps;
    coproc_config.tls_key_dir = options.tls_key_dir;
    coproc_config.tls_state_dir = options.state_dir + "/coproc_tls";
    coproc::attach(coproc_config);
    // Holds the faults from the command line on a fresh start and the ones still armed after a
    // reset, as take_world emptied the list before filling it again.
    for (const auto& [fault, argument] : options.coproc_faults) coproc::fault_set(fault, argument);
    // The rest of the handed-over world, which has no field in the options. It is applied after
    // the attach calls, since it changes models that have to be there already. A lost access point
    // is found by its SSID, which went in with coproc_config.wifi_aps.
    if (after_reset) {
        board_bh1730_host_set_lux(world.lux);
        board_card_host_arm_faults(&world.card);
        for (const std::string& ssid : world.lost_aps) coproc::wifi_ap_set_lost(ssid);
        std::string why;
        for (const std::string& fault : world.bootloader_faults) coproc::bootloader_fault_set(fault, &why);
    }
    hostnet::LinksConfig links;
    links.forwards = options.forwards;
    links.connects = options.connects;
    links.dns_names = options.dns_names;
    // Comes last, and its result and its reason in *error are passed on as the result of the whole
    // set-up.
    return hostnet::links_attach(links, error);
}

// An empty path means that the output was not asked for. A failed one is reported and the others
// are still tried, so one bad path does not cost the remaining files; the result is false if at
// least one failed.
bool device_models_save_outputs(const DeviceOptions& options) {
    bool saved = true;
    if (!options.oled_png.empty() && !board_ssd1320_host_save_png(options.oled_png.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.oled_png.c_str());
        saved = false;
    }
    if (!options.front_png.empty() && !board_led_matrix_host_save_png(options.front_png.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.front_png.c_str());
        saved = false;
    }
    if (!options.front_raw.empty() && !board_led_matrix_host_save_raw(options.front_raw.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.front_raw.c_str());
        saved = false;
    }
    if (!options.audio_wav.empty() && !board_ns4168_host_save_wav(options.audio_wav.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.audio_wav.c_str());
        saved = false;
    }
    return saved;
}
