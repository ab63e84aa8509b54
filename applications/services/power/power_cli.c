/* The "power" command: power information, power-off, reboots, charging and USB PD. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_kernel.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "pipe.h"
#include "power.h"
#include "power_srv.h"
#include "property.h"

/* Ctrl-C arrives from a terminal as this single byte; power_cli_interrupted compares the received
   character with it. */
#define POWER_CLI_ETX 0x03
#define POWER_CLI_OFF_RETRY_MS 1000U
/* One pause before the first power_off attempt, after the message about the cable has been
   printed. */
#define POWER_CLI_OFF_START_MS 100U

static void power_cli_usage(void) {
    printf("Usage:\r\n");
    printf("power <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tinfo\t - power information\r\n");
    printf("\toff\t - shutdown power\r\n");
    printf("\treboot\t - reboot\r\n");
    printf("\tboot\t - reboot to DFU bootloader\r\n");
    printf("\tch\t - charge on/off\r\n");
    printf("\tch_current\t - charge current limit\r\n");
    printf("\tpd_info\t - USB PD info\r\n");
    printf("\tpd_set\t - Request USB PD profile\r\n");
}

/* As the command line reports an unknown option. */
static void power_cli_print_usage(const char* command, const char* usage, KeloString* args) {
    /* args is the rejected word and is echoed as it stands. If the user gave no word, it is an
       empty string, so nothing follows the two dashes. */
    printf("%s: illegal option -- %s\r\nusage: %s %s\r\n", command, kelo_string_get_cstr(args), command, usage);
}

/* Cuts the first blank-separated word off args into word; false when none is left. */
static bool power_cli_next_word(KeloString* args, KeloString* word) {
    const char* text = kelo_string_get_cstr(args);
    size_t start = 0;
    while(text[start] == ' ' || text[start] == '\t') start++;
    /* Only blanks or nothing left: word and args stay untouched, so a caller's freshly allocated
       word is still empty when it goes into the usage text. */
    if(!text[start]) return false;
    size_t end = start;
    while(text[end] && text[end] != ' ' && text[end] != '\t') end++;
    /* With args "  ch 1", start is 2 and end is 4: word becomes "ch" and args is left as " 1". The
       leading blank is skipped by the next call. */
    kelo_string_set_n(word, args, start, end - start);
    /* text points into args, so the remainder is copied into a string of its own before args is
       replaced. Moving first would leave text pointing at replaced contents. */
    KeloString* rest = kelo_string_alloc_set_str(text + end);
    kelo_string_move(args, rest);
    return true;
}

/* A decimal number from lo to hi as the next word (left in word). */
static bool power_cli_next_number(KeloString* args, KeloString* word, long lo, long hi, long* value) {
    /* False covers both a missing word and a bad one. The callers then print word in the usage
       line, empty in the first case and the rejected text in the second. */
    if(!power_cli_next_word(args, word)) return false;
    char* end = NULL;
    *value = strtol(kelo_string_get_cstr(word), &end, 10);
    /* The whole word must be a number: "12ab" stops at 'a' and fails, "abc" converts nothing and
       fails. A number too large for long is clamped by strtol and then falls outside the limits
       used here. value is written even on failure, so use it only after true. */
    return end != kelo_string_get_cstr(word) && *end == '\0' && *value >= lo && *value <= hi;
}

/* The session ended, or the user pressed Ctrl-C. */
static bool power_cli_interrupted(PipeSide* pipe) {
    /* Checked first, so that a session that has gone away ends the wait in power_cli_off without
       any key press. */
    if(pipe_state(pipe) == PipeStateBroken) return true;
    char c = 0;
    /* Takes at most one byte per call, and only when one is waiting, so the check does not block.
       A byte other than Ctrl-C is consumed and dropped. */
    return pipe_bytes_available(pipe) > 0 && pipe_receive(pipe, &c, 1) == 1 && c == POWER_CLI_ETX;
}

/* Output callback for property_value_out. Every property gets a line of its own here, so last
   needs no special treatment. */
static void power_cli_property(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    /* Keys are padded to 30 columns so that the values line up; a longer key is printed whole and
       pushes its value to the right. */
    printf("%-30s: %s\r\n", key, value);
}

static void power_cli_info(Power* power) {
    PowerInfo info;
    power_get_info(power, &info);
    /* key and value are work strings reused by all the calls below and freed once at the end. last
       is not named, so it starts as false. */
    PropertyValueContext ctx = {
        .key = kelo_string_alloc(), .value = kelo_string_alloc(), .out = power_cli_property, .sep = '.'};
    /* The number after the format tells how many key parts follow before the values: 1 for
       "state", 2 for "BAT", "level". It must be kept in step with the arguments, because the
       compiler cannot check a variable argument list of this kind. */
    property_value_out(&ctx, "%s", 1, "state", power_info_charge_state_name(&info));
    property_value_out(&ctx, "%u%%", 2, "BAT", "level", (unsigned)info.charge);
    property_value_out(&ctx, "%.0f mV", 2, "BAT", "voltage", (double)info.voltage_battery);
    property_value_out(&ctx, "%d mA", 2, "BAT", "current", (int)info.current_battery);
    property_value_out(&ctx, "%.1fC", 2, "BAT", "NTC",
                       (double)power_get_temperature_battery_celsius(info.temperature_battery));
    property_value_out(&ctx, "%.0f mV", 2, "USB", "voltage", (double)info.voltage_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current", (unsigned)info.current_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current_limit", (unsigned)info.charge_ilim_usb);
    property_value_out(&ctx, "%u", 2, "charger", "enabled", (unsigned)info.charge_enabled);
    property_value_out(&ctx, "%u mA", 2, "charger", "current_limit", (unsigned)info.charge_ilim_battery);
    property_value_out(&ctx, "%.1fC", 2, "charger", "temperature", (double)info.temperature_charger);
    const uint8_t* s = info.debug.charger_status;
    property_value_out(&ctx, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1], s[2], s[3], s[4]);
    const uint8_t* f = info.debug.charger_fault;
    property_value_out(&ctx, "%02X, %02X", 2, "charger", "fault_raw", f[0], f[1]);
    /* Maps a name to a byte and a bit of charger_fault. Entries are printed in table order, and
       the loop takes its length from the table, so adding a row needs no other change. */
    static const struct {
        const char* name;
        uint8_t byte;
        uint8_t bit;
    } faults[] = {
        {"IBAT_REG", 0, 7}, {"VBUS_OVP", 0, 6}, {"VBAT_OVP", 0, 5},   {"IBUS_OCP", 0, 4},   {"IBAT_OCP", 0, 3},
        {"CONV_OCP", 0, 2}, {"VAC2_OVP", 0, 1}, {"VAC1_OVP", 0, 0},   {"VSYS_SHORT", 1, 7}, {"VSYS_OVP", 1, 6},
        {"OTG_OVP", 1, 5},  {"OTG_UVP", 1, 4},  {"THERM_SHUT", 1, 2},
    };
    for(size_t i = 0; i < sizeof(faults) / sizeof(faults[0]); i++) {
        /* The mark has to be set before the final entry is sent out: with 13 rows that is at i =
           12. */
        if(i + 1 == sizeof(faults) / sizeof(faults[0])) ctx.last = true;
        /* Shifts the bit down and masks it to print 0 or 1. With f[1] = 0x04, byte 1 and bit 2
           give THERM_SHUT = 1 and the other rows of that byte give 0. */
        property_value_out(&ctx, "%u", 3, "charger", "fault", faults[i].name,
                           (unsigned)((f[faults[i].byte] >> faults[i].bit) & 1U));
    }
    kelo_string_free(ctx.key);
    kelo_string_free(ctx.value);
}

static void power_cli_pd_info(Power* power) {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    PropertyValueContext ctx = {
        .key = kelo_string_alloc(), .value = kelo_string_alloc(), .out = power_cli_property, .sep = '.'};
    property_value_out(&ctx, "%u", 2, "PD", "cc_line", (unsigned)info.cc_line);
    property_value_out(&ctx, "%u mA", 2, "PD", "passive_current_limit", (unsigned)info.passive_mode_current);
    property_value_out(&ctx, "%u mV", 2, "PD", "voltage", (unsigned)info.voltage_set);
    property_value_out(&ctx, "%u mA", 2, "PD", "current", (unsigned)info.current_max);
    property_value_out(&ctx, "%u", 2, "PD", "mode_id", (unsigned)info.cap_id);
    /* With no capabilities the count itself is the closing property, since the loop below does not
       run. */
    ctx.last = info.cap_number == 0;
    property_value_out(&ctx, "%u", 2, "PD", "capabilities_number", (unsigned)info.cap_number);
    for(uint8_t i = 0; i < info.cap_number && i < POWER_PD_CAPABILITIES; i++) {
        const PowerPdCapabilityInfo* cap = &info.cap[i];
        /* Room for "cap_", the ten digits of the largest 32-bit number and the terminator, 15
           bytes in all. */
        char key[16];
        /* Named after the position in the source's own list, not after i, so the numbers may have
           gaps. */
        snprintf(key, sizeof(key), "cap_%u", (unsigned)cap->pdo_id);
        ctx.last = i + 1 == info.cap_number;
        if(cap->is_fixed) {
            /* A fixed profile has a single voltage, so voltage_min alone is shown; a PPS profile
               below needs both ends of its range. */
            property_value_out(&ctx, "FIX %u mV %u mA", 2, "PD", key, (unsigned)cap->voltage_min,
                               (unsigned)cap->current_max);
        } else {
            property_value_out(&ctx, "PPS %u-%u mV %u mA", 2, "PD", key, (unsigned)cap->voltage_min,
                               (unsigned)cap->voltage_max, (unsigned)cap->current_max);
        }
    }
    kelo_string_free(ctx.key);
    kelo_string_free(ctx.value);
}

/* Refused while USB is connected: keeps asking, once a second, until the cable is out or the user
 * stops it with Ctrl-C. */
static void power_cli_off(PipeSide* pipe, Power* power) {
    printf("Disconnect USB for shutdown\r\n");
    kelo_delay_ms(POWER_CLI_OFF_START_MS);
    while(!power_off(power)) {
        /* Looked at before and after the pause, so a Ctrl-C typed during the wait stops the
           command without another power_off attempt. */
        if(power_cli_interrupted(pipe)) return;
        kelo_delay_ms(POWER_CLI_OFF_RETRY_MS);
        if(power_cli_interrupted(pipe)) return;
    }
}

static void power_cli_reboot(Power* power, KeloString* args) {
    KeloString* word = kelo_string_alloc();
    bool given = power_cli_next_word(args, word);
    /* A bare "power reboot" means the same as "power reboot sw". */
    if(!given || kelo_string_equal_str(word, "sw")) {
        power_reboot(power, PowerRebootNormal);
    } else if(kelo_string_equal_str(word, "hw")) {
        power_reboot(power, PowerRebootHardware);
    } else if(kelo_string_equal_str(word, "u5")) {
        power_reboot(power, PowerRebootNormalU5);
    } else if(kelo_string_equal_str(word, "917")) {
        power_reboot(power, PowerRebootNormal917);
    } else {
        power_cli_print_usage("power reboot", "<sw|hw|u5|917>", word);
    }
    kelo_string_free(word);
}

static void power_cli_boot(Power* power, KeloString* args) {
    KeloString* word = kelo_string_alloc();
    /* Unlike reboot there is no default target: a missing word goes to the usage line along with
       an unknown one. */
    bool given = power_cli_next_word(args, word);
    if(given && kelo_string_equal_str(word, "u5")) {
        power_reboot(power, PowerRebootDfuU5);
    } else if(given && kelo_string_equal_str(word, "917")) {
        power_reboot(power, PowerRebootDfu917);
    } else {
        power_cli_print_usage("power boot", "<u5|917>", word);
    }
    kelo_string_free(word);
}

/* Cuts the command word off args and hands the remainder to the chosen branch, which takes its own
   arguments from it. No branch returns early, so the strings are freed and the record is closed on
   a single path at the end. The record stays open while "off" waits for the cable. */
void power_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    Power* power = kelo_record_open(RECORD_POWER);
    KeloString* cmd = kelo_string_alloc();
    KeloString* word = kelo_string_alloc();
    long value = 0;
    if(!power_cli_next_word(args, cmd)) {
        power_cli_usage();
    } else if(kelo_string_equal_str(cmd, "info")) {
        power_cli_info(power);
    } else if(kelo_string_equal_str(cmd, "off")) {
        power_cli_off(pipe, power);
    } else if(kelo_string_equal_str(cmd, "reboot")) {
        power_cli_reboot(power, args);
    } else if(kelo_string_equal_str(cmd, "boot")) {
        power_cli_boot(power, args);
    } else if(kelo_string_equal_str(cmd, "ch")) {
        if(power_cli_next_number(args, word, 0, 1, &value)) {
            power_charge_enable(power, value == 1);
        } else {
            power_cli_print_usage("power ch", "<1|0>", word);
        }
    } else if(kelo_string_equal_str(cmd, "ch_current")) {
        /* In mA, both ends included: 1500 is accepted, while 0 and 1501 print the usage line. */
        if(power_cli_next_number(args, word, 1, 1500, &value)) {
            power_set_charge_current(power, (uint32_t)value);
        } else {
            power_cli_print_usage("power ch_current", "<ma>", word);
        }
    } else if(kelo_string_equal_str(cmd, "pd_info")) {
        power_cli_pd_info(power);
    } else if(kelo_string_equal_str(cmd, "pd_set")) {
        /* In mV, so 9 V is entered as 9000. The limits only screen the input; whether the source
           offers the voltage is not checked here. */
        if(power_cli_next_number(args, word, 1, 20000, &value)) {
            power_set_pd_mode(power, (uint32_t)value);
        } else {
            power_cli_print_usage("power pd_set", "<mv>", word);
        }
    } else if(!kelo_string_equal_str(cmd, "pd_list")) {
        power_cli_usage();
    }
    kelo_string_free(word);
    kelo_string_free(cmd);
    kelo_record_close(RECORD_POWER);
}
