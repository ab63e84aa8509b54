/*
 * Describes the Wi-Fi radio test as data for the shared test runner: choice tables, settings rows,
 * the text lines that start a run and the text that shows its counters. The runner fills the
 * settings structure through the rows' offsets, then hands it to the line builder at each start.
 * Values that fit a byte are stored as numbers, while the work mode and the rate are kept as the
 * text of the choice.
 */
#include "wifi_per_test.h"

#include <stddef.h>

#include "per_test.h"

#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

static const VarItemKeyValue wifi_per_mode_work[] = {
    {"burst", 0}, {"continuous", 1}, {"cw", 2}, {"cw_low", 3}, {"cw_high", 4},
};
static const VarItemKeyValue wifi_per_mode[] = {{"Tx", 0}, {"Rx", 1}};
/* Shows the frequency and stores the channel: channel 6 is 2412 + 5 * 5 = 2437, while 14 leaves
   the 5 MHz step. */
static const VarItemKeyValue wifi_per_channel[] = {
    {"2412", 1}, {"2417", 2}, {"2422", 3},  {"2427", 4},  {"2432", 5},  {"2437", 6},  {"2442", 7},
    {"2447", 8}, {"2452", 9}, {"2457", 10}, {"2462", 11}, {"2467", 12}, {"2472", 13}, {"2484", 14},
};
static const VarItemKeyValue wifi_per_power[] = {
    {"2dBm", 2},   {"3dBm", 3},   {"4dBm", 4},   {"5dBm", 5},   {"6dBm", 6},   {"7dBm", 7},
    {"8dBm", 8},   {"9dBm", 9},   {"10dBm", 10}, {"11dBm", 11}, {"12dBm", 12}, {"13dBm", 13},
    {"14dBm", 14}, {"15dBm", 15}, {"16dBm", 16}, {"17dBm", 17}, {"18dBm", 18}, {"Max Power", 127},
};
/* The program is sent the text; the number only serves to find the default, where 4 selects "6". */
static const VarItemKeyValue wifi_per_rate[] = {
    {"1", 0},        {"2", 1},          {"5.5", 2},          {"11", 3},       {"6", 4},
    {"9", 5},        {"12", 6},         {"18", 7},           {"24", 8},       {"36", 9},
    {"48", 10},      {"54", 11},        {"MCS0", 12},        {"MCS1", 13},    {"MCS2", 14},
    {"MCS3", 15},    {"MCS4", 16},      {"MCS5", 17},        {"MCS6", 18},    {"MCS7", 19},
    {"MCS7_SG", 20}, {"802.11b_1", 21}, {"802.11b_5.5", 22}, {"802.11g", 23}, {"802.11n", 24},
};

/* default_ is compared with the table's values, not its positions. min and max stay 0, as rows
   with choices do not use them. */
#define WIFI_PER_CHOICE(label_, name_, table_, default_, log_value_, text_, member_)          \
    {                                                                                         \
        .label = label_, .log_name = name_, .choices = table_, .choice_count = COUNT(table_), \
        .default_value = default_, .log_value = log_value_, .text = text_,                    \
        .offset = offsetof(WifiPerCliSettings, member_)                                       \
    }

static const PerTestItem wifi_per_items[] = {
    WIFI_PER_CHOICE("Mode Work", "Mode work", wifi_per_mode_work, 0, false, true, mode_work),
    WIFI_PER_CHOICE("Mode", "Mode", wifi_per_mode, 0, false, false, mode),
    WIFI_PER_CHOICE("Channel", "Channel", wifi_per_channel, 1, true, false, channel),
    WIFI_PER_CHOICE("Power", "Power", wifi_per_power, 127, true, false, tx_power),
    WIFI_PER_CHOICE("Rate", "Rate", wifi_per_rate, 4, false, true, rate),
};

/* Settings go first and the start command last. Untouched rows give "set_power 127", "set_rate 6",
   "set_channel 1", "set_mode burst" and "tx_start", each ended by "\r\n" as the shell's input
   lines are. */
static void wifi_per_start_lines(const void* context, KeloString* lines) {
    const WifiPerCliSettings* settings = context;
    kelo_string_printf(lines, "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n", "set_power", settings->tx_power, "set_rate",
                       settings->rate, "set_channel", settings->channel, "set_mode", settings->mode_work);
    if(settings->mode == 0) {
        kelo_string_cat_printf(lines, "%s\r\n", "tx_start");
    } else {
        kelo_string_cat_printf(lines, "%s 1000\r\n", "rx");
    }
}

static void wifi_per_status(const PerCliStatRow* stats, Label* label) {
    label_set_text_fmt(label, "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", (long)stats[PerCliStatRssi].value,
                       (long)stats[PerCliStatCrcFailCnt].value, (long)stats[PerCliStatCrcPassCnt].value);
}

/* With end_client_at_stop set, every run opens a new shell and waits for the program's report
   again. */
static const PerTestKind wifi_per_kind = {
    .tag = "WifiPerTest",
    .cli_tag = "WifiPerCli",
    .title = "WifiPerTest",
    .worker_name = "WiFi_CLI_Worker",
    .loop_name = "WiFi_CLI_event_loop",
    .program = "wifi_rf_test",
    .init_failed_text = "Start test failed",
    .items = wifi_per_items,
    .item_count = COUNT(wifi_per_items),
    .start_lines = wifi_per_start_lines,
    .stop_line = "tx_stop",
    .stop_wait_ms = 1000,
    .end_client_at_stop = true,
    .reboot_at_exit = false,
    .status_text = wifi_per_status,
};

int32_t wifi_per_test_app(void* arg) {
    (void)arg;
    /* May be local, since the call below returns only after the test has been left. */
    WifiPerCliSettings settings = {0};
    return per_test_run(&wifi_per_kind, &settings);
}
