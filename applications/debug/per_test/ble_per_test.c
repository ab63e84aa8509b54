/*
 * Describes the BLE packet error rate test as data for the shared code behind per_test_run. The
 * item table ties each row of the settings list to a member of BlePerCliSettings by its offset,
 * the start function turns those settings into the command lines for the test program, and the
 * status function formats its counters for a label. The kind structure gathers all this with the
 * names and the stop behaviour, and the app function passes it on with a settings block of its
 * own.
 */
#include "ble_per_test.h"

#include <stddef.h>

#include "per_test.h"

/* Works on real arrays only; a pointer would give a wrong count. */
#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

/* In these tables the text is for the display and the number is what goes into the settings and on
   to the program. */
static const VarItemKeyValue ble_per_mode_work[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
static const VarItemKeyValue ble_per_mode[] = {{"Tx", BLEPerCliSettingsModeTx}, {"Rx", BLEPerCliSettingsModeRx}};
static const VarItemKeyValue ble_per_hopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
/* 2402 to 2480 MHz, 2 MHz apart; the program takes the index. */
static const VarItemKeyValue ble_per_channel[] = {
    {"2402", 0},  {"2404", 1},  {"2406", 2},  {"2408", 3},  {"2410", 4},  {"2412", 5},  {"2414", 6},  {"2416", 7},
    {"2418", 8},  {"2420", 9},  {"2422", 10}, {"2424", 11}, {"2426", 12}, {"2428", 13}, {"2430", 14}, {"2432", 15},
    {"2434", 16}, {"2436", 17}, {"2438", 18}, {"2440", 19}, {"2442", 20}, {"2444", 21}, {"2446", 22}, {"2448", 23},
    {"2450", 24}, {"2452", 25}, {"2454", 26}, {"2456", 27}, {"2458", 28}, {"2460", 29}, {"2462", 30}, {"2464", 31},
    {"2466", 32}, {"2468", 33}, {"2470", 34}, {"2472", 35}, {"2474", 36}, {"2476", 37}, {"2478", 38}, {"2480", 39},
};
/* The numbers are the dBm values themselves, except that the last entry stands for full power with
   127. */
static const VarItemKeyValue ble_per_power[] = {
    {"1dBm", 1}, {"2dBm", 2}, {"3dBm", 3}, {"4dBm", 4},   {"5dBm", 5},        {"6dBm", 6},
    {"7dBm", 7}, {"8dBm", 8}, {"9dBm", 9}, {"10dBm", 10}, {"Max Power", 127},
};
static const VarItemKeyValue ble_per_payload_type[] = {
    {"PRBS9", 0},    {"11110000", 1}, {"10101010", 2}, {"PRBS15", 3},
    {"11111111", 4}, {"00000000", 5}, {"00001111", 6}, {"01010101", 7},
};
static const VarItemKeyValue ble_per_rate[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};

/* Builds a row with a fixed set of choices. The default is a value from the table, not an index:
   Power has 11 entries and defaults to 127. offsetof records which settings member the row belongs
   to. */
#define BLE_PER_CHOICE(label_, name_, table_, default_, log_value_, member_)                               \
    {                                                                                                      \
        .label = label_, .log_name = name_, .choices = table_, .choice_count = COUNT(table_),              \
        .default_value = default_, .log_value = log_value_, .offset = offsetof(BlePerCliSettings, member_) \
    }

/* Payload Length is the one row without choices, so it is written out with a range of 1 to 255.
   Its members not named here, choices and log_value among them, are zero. */
static const PerTestItem ble_per_items[] = {
    BLE_PER_CHOICE("Mode Work", "Mode work", ble_per_mode_work, 0, true, mode_work),
    BLE_PER_CHOICE("Mode", "Mode", ble_per_mode, BLEPerCliSettingsModeTx, false, mode),
    BLE_PER_CHOICE("Hopping", "Hopping", ble_per_hopping, 0, true, hopping),
    BLE_PER_CHOICE("Channel", "Channel", ble_per_channel, 0, true, channel),
    BLE_PER_CHOICE("Power", "Power", ble_per_power, 127, true, tx_power),
    {.label = "Payload Length",
     .log_name = "Payload length",
     .min = 1,
     .max = 255,
     .default_value = 32,
     .offset = offsetof(BlePerCliSettings, payload_len)},
    BLE_PER_CHOICE("Payload Type", "Payload type", ble_per_payload_type, 0, true, payload_type),
    BLE_PER_CHOICE("Rate", "Rate", ble_per_rate, 1, true, rate),
};

/* One "name value" pair per line, with the bare word tx or rx last. The "mode" line carries
   mode_work, while the mode member only picks that last word. With the table's defaults the lines
   are channel 0, phy_rate 1, payload_len 32, payload_type 0, mode 0, hopping 0, tx_power 127 and
   tx. */
static void ble_per_start_lines(const void* context, KeloString* lines) {
    const BlePerCliSettings* settings = context;
    kelo_string_printf(lines, "%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s\r\n", "channel",
                       settings->channel, "phy_rate", settings->rate, "payload_len", settings->payload_len,
                       "payload_type", settings->payload_type, "mode", settings->mode_work, "hopping",
                       settings->hopping, "tx_power", settings->tx_power,
                       settings->mode == BLEPerCliSettingsModeTx ? "tx" : "rx");
}

/* The rows are picked by the PerCliStat constants, so the array must be in that order. */
static void ble_per_status(const PerCliStatRow* stats, Label* label) {
    label_set_text_fmt(label, "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld",
                       (long)stats[PerCliStatTxDones].value, (long)stats[PerCliStatRssi].value,
                       (long)stats[PerCliStatCrcFailCnt].value, (long)stats[PerCliStatCrcPassCnt].value);
}

static const PerTestKind ble_per_kind = {
    .tag = "BlePerTest",
    .cli_tag = "BlePerCli",
    .title = "BlePerTest",
    .worker_name = "BLE_CLI_Worker",
    .loop_name = "BLE_CLI_event_loop",
    .program = "ble_per_test",
    .init_failed_text = "Init test failed",
    .items = ble_per_items,
    .item_count = COUNT(ble_per_items),
    .start_lines = ble_per_start_lines,
    .stop_line = "stop",
    .stop_wait_ms = 500,
    .end_client_at_stop = false,
    .reboot_at_exit = true,
    .status_text = ble_per_status,
};

int32_t ble_per_test_app(void* arg) {
    (void)arg;
    /* Lives on this stack frame, so it is valid only until per_test_run returns. */
    BlePerCliSettings settings = {0};
    return per_test_run(&ble_per_kind, &settings);
}
