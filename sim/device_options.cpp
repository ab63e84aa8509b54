#include "device_options.h"

#include "board_bh1730_host.h"
#include "board_bq25798_host.h"
#include "board_card_host.h"
#include "board_power_host.h"
#include "board_usb_host.h"
#include "board_ns4168_host.h"
#include "board_ssd1320_host.h"
#include "chip_backup_host.h"
#include "chip_flash_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VANTREL_DEFAULT_STATE_DIR
#define VANTREL_DEFAULT_STATE_DIR "state"
#endif

const char* device_options_usage() {
    return "usage: vantrel-device [options]\n"
           "  --state DIR          state folder (default: state/ in the checkout); a new folder is a\n"
           "                       factory-new device\n"
           "  --time real|virtual|stepped\n"
           "                       real time follows the host clock (default); virtual time moves only\n"
           "                       when every task waits; stepped time is virtual time that starts\n"
           "                       paused at 0 and moves only inside the control socket's run commands\n"
           "  --control PATH|none  the control socket (default: control.sock in the state folder); while\n"
           "                       it is open, an idle device in virtual time waits for commands\n"
           "  --script FILE        replay timed control commands: lines \"AT COMMAND\", AT in simulated\n"
           "                       seconds, '#' starts a comment line; a bad line stops the device first\n"
           "  --run-for SECONDS    stop cleanly after this much simulated time\n"
           "  --card emmc|sd       the memory card of a new device (default: the board's eMMC)\n"
           "  --card-size MIB      size of a new memory card image, at least 300 (default 1024)\n"
           "  --card-fs fat32|exfat  file systems of a new memory card image (default fat32)\n"
           "  --save-oled FILE     when the device stops, save the back display as a PNG\n"
           "  --save-audio FILE    when the device stops, save what the speaker played as a WAV\n"
           "  --usb SOURCE         what is plugged into USB-C: none, typec 500|1500|3000 (default 500),\n"
           "                       pd 5,9,15 (fixed volts), pps, silent (never answers Power Delivery)\n"
           "  --battery PERCENT|absent  the battery's charge at start (default 80)\n"
           "  --battery-temp CELSIUS    the battery's temperature (default 25)\n"
           "  --help               this text\n"
           "Controls: tools/ctl sends commands to the socket, one a line, and prints each answer (\"ok\"\n"
           "and its result, or \"error: WHY\"); tools/ctl help lists them. For example:\n"
           "  tools/run --time stepped &\n"
           "  tools/ctl run-until 60 Startup complete; tools/ctl lux 300; tools/ctl run 2\n"
           "  tools/ctl snap back back.png; tools/ctl quit\n"
           "Standard output is the console; the closing line and its exit status go to standard error:\n"
           "  0 stopped by --run-for, quit or the user, 10 halted after a crash report, 11 every task waits for\n"
           "  ever, 13 jumped to the boot loader, 14 powered off. A reset restarts the firmware.\n";
}

bool device_options_parse(int argc, char** argv, DeviceOptions* options, std::string* error) {
    options->state_dir = VANTREL_DEFAULT_STATE_DIR;
    std::string control;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            options->help = true;
        } else if (!strcmp(arg, "--state")) {
            const char* v = value(arg);
            if (!v) return false;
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
            if (!*v) {
                *error = std::string(arg) + " needs a file name";
                return false;
            }
            (!strcmp(arg, "--control") ? control : options->script) = v;
        } else if (!strcmp(arg, "--run-for")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            double seconds = strtod(v, &end);
            if (end == v || *end || !(seconds > 0)) {
                *error = std::string("--run-for takes a positive number of seconds, not ") + v;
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
        } else if (!strcmp(arg, "--card-size")) {
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            long mib = strtol(v, &end, 10);
            if (end == v || *end || mib < static_cast<long>(BOARD_CARD_FORMATTED_MIN_SIZE >> 20) || mib > 32768) {
                *error = std::string("--card-size takes a size in MiB from 300 to 32768, not ") + v;
                return false;
            }
            options->card_mib = static_cast<uint32_t>(mib);
        } else if (!strcmp(arg, "--card-fs")) {
            const char* v = value(arg);
            if (!v) return false;
            if (strcmp(v, "fat32") && strcmp(v, "exfat")) {
                *error = std::string("--card-fs takes fat32 or exfat, not ") + v;
                return false;
            }
            options->card_exfat = !strcmp(v, "exfat");
        } else if (!strcmp(arg, "--save-oled") || !strcmp(arg, "--save-audio")) {
            const char* v = value(arg);
            if (!v) return false;
            if (!*v) {
                *error = std::string(arg) + " needs a file name";
                return false;
            }
            (!strcmp(arg, "--save-oled") ? options->oled_png : options->audio_wav) = v;
        } else if (!strcmp(arg, "--usb")) {
            const char* v = value(arg);
            if (!v) return false;
            BoardUsbSource source;
            const char* why = nullptr;
            if (!board_usb_host_parse(v, &source, &why)) {
                *error = std::string("--") + why + ", not " + v;
                return false;
            }
            options->usb = v;
        } else if (!strcmp(arg, "--battery") || !strcmp(arg, "--battery-temp")) {
            bool temperature = !strcmp(arg, "--battery-temp");
            const char* v = value(arg);
            if (!v) return false;
            char* end = nullptr;
            double number = strtod(v, &end);
            if (!temperature && !strcmp(v, "absent")) {
                options->battery_percent = -1;
            } else if (end == v || *end || (temperature ? !(number >= -40 && number <= 100)
                                                        : !(number >= 0 && number <= 100))) {
                *error = temperature ? std::string("--battery-temp takes degrees from -40 to 100, not ") + v
                                     : std::string("--battery takes a percent from 0 to 100 or absent, not ") + v;
                return false;
            } else {
                (temperature ? options->battery_celsius : options->battery_percent) = static_cast<float>(number);
            }
        } else {
            *error = std::string("unknown option ") + arg;
            return false;
        }
    }
    options->control = control.empty() ? options->state_dir + "/control.sock" : control == "none" ? "" : control;
    if (options->time == DeviceTime::Stepped && options->control.empty()) {
        *error = "--time stepped needs the control socket to move time (not --control none)";
        return false;
    }
    return true;
}

bool device_models_attach(const DeviceOptions& options, std::string* error) {
    const char* dir = options.state_dir.c_str();
    chip_backup_host_set_state_dir(dir);
    chip_flash_host_set_state_dir(dir);
    BoardCardOptions card = board_card_host_default_options();
    card.type = options.sd_card ? BoardCardTypeSd : BoardCardTypeEmmc;
    card.size_bytes = static_cast<uint64_t>(options.card_mib) << 20;
    card.format = options.card_exfat ? BoardCardFormatExfat : BoardCardFormatFat32;
    if (!board_card_host_open(dir, &card)) {
        *error = "cannot open the memory card image in " + options.state_dir;
        return false;
    }
    board_ssd1320_host_attach();
    board_ns4168_host_attach();
    board_bh1730_host_attach();
    if (options.battery_percent < 0) {
        board_power_host_set_battery(false, 0, 0);
    } else {
        board_power_host_set_battery_charge(options.battery_percent);
    }
    board_power_host_set_battery_celsius(options.battery_celsius);
    BoardUsbSource source;
    board_usb_host_attach(board_usb_host_parse(options.usb.c_str(), &source, nullptr) ? &source : nullptr);
    board_bq25798_host_attach();
    return true;
}

void device_models_save_outputs(const DeviceOptions& options) {
    if (!options.oled_png.empty() && !board_ssd1320_host_save_png(options.oled_png.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.oled_png.c_str());
    }
    if (!options.audio_wav.empty() && !board_ns4168_host_save_wav(options.audio_wav.c_str())) {
        fprintf(stderr, "vantrel-device: cannot write %s\n", options.audio_wav.c_str());
    }
}
