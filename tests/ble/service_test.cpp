// The BLE service on its thread with the link and the co-processor model's BLE stack and phone in
// process, the storage service on a card, in virtual time; and the GATT service objects' value
// exchange on their own.
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <power.h>
#include <storage_fixture.h>
#include <vantrel_app_tables.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ble_i.h"
#include "ble_service_i.h"
#include "device_name.h"

extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {ble_srv, "BleSrv", "ble", 2048, VantrelInternalApplicationFlagDefault},
};
// Must match the number of entries above, because other translation units see the array without
// its size.
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

// The HTTP repeater needs the IP stack, which this test does not run.
extern "C" void __wrap_ble_http_repeater_init(void) {}
// The __wrap_ prefix belongs to the linker's --wrap option, which sends calls made under the plain
// name to these empty bodies.
extern "C" void __wrap_ble_http_repeater_start(Ble*) {}
extern "C" void __wrap_ble_http_repeater_stop(void) {}

// The power service as the battery service asks it (its record and channel are the storage fixture's).
static std::atomic<uint8_t> g_charge{40};
// Atomic, as is the charge, because a test changes them while other threads may be reading. run()
// does not put them back, so a value set by one test stays for the rest of the process.
static std::atomic<bool> g_charging{false};
// Clears the whole structure first, so every field other than the charge and the charging flag
// reads as zero.
extern "C" void power_get_info(Power*, PowerInfo* info) {
    *info = PowerInfo{};
    info->charge = g_charge;
    info->is_charging = g_charging;
}

// The device name service: its name and its channel.
struct DeviceName {
    // Filled in by run() before the record is created, so whoever opens the record finds a usable
    // channel.
    KeloPubSub* pubsub;
};
// The name given out until rename() replaces it; later runs in the same process then start with
// the new one.
static std::string g_name = "DAVO Dav";
extern "C" void device_name_get(DeviceName*, KeloString* name) { kelo_string_set_str(name, g_name.c_str()); }
extern "C" KeloPubSub* device_name_get_pubsub(DeviceName* device_name) { return device_name->pubsub; }

namespace {

DeviceName g_device_name;

// Stores the name before publishing, so a subscriber that answers the event with device_name_get()
// already reads the new one. The event points into g_name, so its pointer holds only until the
// next rename().
void rename(const std::string& name) {
    g_name = name;
    DeviceNameEvent event = {};
    event.type = DeviceNameEventTypeNameChanged;
    event.name_changed.name = g_name.c_str();
    kelo_pubsub_publish(g_device_name.pubsub, &event);
}

// The event carries just its type. Set g_charge or g_charging before calling this, since
// subscribers fetch the values through power_get_info().
void publish_power(PowerEventType type) {
    PowerEvent event = {static_cast<uint8_t>(type)};
    kelo_pubsub_publish(power_get_pubsub(static_cast<Power*>(kelo_record_open(RECORD_POWER))), &event);
}

// Checks before the first delay, so a condition that already holds costs no time and a timeout of
// 0 still checks once. With a timeout of 3 the condition is tried at 0, 1, 2 and 3 ms, four times
// with three delays between.
bool wait_for(const std::function<bool()>& done, uint32_t timeout_ms) {
    for (uint32_t waited = 0;; waited++) {
        if (done()) return true;
        if (waited >= timeout_ms) return false;
        kelo_delay_ms(1);
    }
}

// Takes a new copy of the log and returns what came after a mark noted earlier. The mark is
// clamped to the log's size: a mark of 12 in a log of 10 lines gives an empty list instead of an
// invalid range.
std::vector<std::string> model_log_from(size_t first) {
    std::vector<std::string> log = coproc::ble_log();
    return {log.begin() + static_cast<long>(std::min(first, log.size())), log.end()};
}

// Matches the whole line, so the expected text must include the value at its end; use
// count_prefix() for a partial match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind() with position 0 can match only at the start of the line, which makes it a prefix test.
size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Kept an aggregate so that a test can write {kEnabled, {}} for a card with settings, or {} for
// neither settings nor faults.
struct Options {
    const char* settings = nullptr;  // the settings file's text on the card, or none
    std::vector<std::pair<coproc::Fault, uint32_t>> faults;
};

// The card, the link, the model and the service; body gets the record once BLE has left Reset.
bool run(const Options& options, const std::function<void(Ble*)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    return storage_fixture::run(card, [&](Storage* storage) {
        // A failed ASSERT returns from this lambda only: the rest of the setup and the body are
        // skipped, and the test framework records the failure.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data"));
        // The folder has to exist before the file, and the file has to be there before the service
        // thread starts, because the saved setting decides whether BLE is enabled at start.
        if (options.settings) {
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/ble"));
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/apps_data/ble/settings.json", options.settings,
                                                         std::strlen(options.settings)));
        }
        // A new channel for each run, published as a record before the service that subscribes to
        // it is started.
        g_device_name.pubsub = kelo_pubsub_alloc();
        kelo_record_create(RECORD_DEVICE_NAME, &g_device_name);
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        coproc::attach(coproc::Config{});
        // Applied after the model is attached and before the link thread starts, so the faults are
        // in place for its first exchange.
        for (const auto& [fault, argument] : options.faults) coproc::fault_set(fault, argument);
        KeloThread* link = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(link);
        KeloThread* service = kelo_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr);
        // Set before the thread starts. The id matches the settings folder /ext/apps_data/ble, and
        // the tests pass the same id to run_as() when they load the settings.
        kelo_thread_set_appid(service, "ble");
        kelo_thread_start(service);
        Ble* ble = static_cast<Ble*>(kelo_record_open(RECORD_BLE));
        // The service may still be starting at this point, so each body begins by waiting for the
        // status it needs.
        body(ble);
        coproc::detach();
    });
}

// Waits for exactly this status by polling, so one that is left again between two polls can be
// missed. Use it for states in which the service rests.
bool wait_status(Ble* ble, BleServiceStatus status) {
    return wait_for([&] { return ble->status == status; }, 3000);
}

// With this file on the card the service goes on to Advertising by itself; without it the service
// rests in Ready.
const char kEnabled[] = "{\"version\": 1, \"values\": {\"enabled\": true}}";

TEST(BleService, StartsTheFiveServicesAndNamesTheDeviceThenEnablesWhenSaved) {
    run({kEnabled, {}}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusAdvertising));
        std::vector<std::string> log = coproc::ble_log();
        // An ASSERT, because the checks below index the log and take its last line. They pin the
        // order: init, then the name, with the enable command after all the service exchanges.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], "System Init");
        EXPECT_EQ(log[1], "System SetDeviceName DAVO Dav");
        EXPECT_EQ(log.back(), "System Enable");
        for (const char* service : {" 0 Device Information: ", " 1 Battery Service: ", " 2 Nordic UART: ",
                                    " 3 HM10 UART: ", " 4 Device Events: "}) {
            EXPECT_GT(count_prefix(log, std::string("Service Init Request") + service), 0u) << service;
        }
        EXPECT_EQ(count_prefix(log, "Service Init Request"), 11u);  // every characteristic once
        // 40 is the starting value of g_charge, so this also shows that the power service was
        // asked before the battery service's Init exchange.
        EXPECT_TRUE(has_line(log, "Service Init Request 1 Battery Service: Battery Level Request 1 byte 40"));
        EXPECT_EQ(coproc::ble_advertised_name(), "DAVO Dav");
        BleState state;
        ASSERT_TRUE(ble_get_state(ble, &state));
        EXPECT_EQ(state.status, BleServiceStatusAdvertising);
    });
}

TEST(BleService, StaysReadyWhenNotEnabledAndStartSavesTheSetting) {
    storage_fixture::Card card;
    run({}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusReady));
        // An absent command can only be shown by giving it time to appear, hence the wait before
        // looking for the enable.
        kelo_delay_ms(100);
        EXPECT_FALSE(has_line(coproc::ble_log(), "System Enable"));
        ASSERT_TRUE(ble_start(ble));
        // Checked without waiting: by the time ble_start() returns true the status has already
        // changed.
        EXPECT_EQ(ble->status, BleServiceStatusAdvertising);
        size_t before = coproc::ble_log().size();
        EXPECT_TRUE(ble_start(ble));  // already advertising: nothing sent
        EXPECT_EQ(coproc::ble_log().size(), before);
        BleSettings settings;
        // Loads the setting from the card under the service's id, so the check covers what was
        // saved and not a copy in memory.
        storage_fixture::run_as("ble", [&] { ble_settings_load(&settings); });
        EXPECT_TRUE(settings.enabled);
    });
}

TEST(BleService, AFailedStopSavesOffAndErrorIsFinal) {
    run({kEnabled, {}}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusAdvertising));
        // Arms the failure of the next disable command, so it has to come right before ble_stop().
        coproc::ble_fail_next(BleSystemCommandDisable);
        EXPECT_FALSE(ble_stop(ble));
        EXPECT_EQ(ble->status, BleServiceStatusError);
        BleSettings settings;
        storage_fixture::run_as("ble", [&] { ble_settings_load(&settings); });
        // The wish to be off is saved even though the command failed, so the next start would not
        // enable BLE again.
        EXPECT_FALSE(settings.enabled);
        // Empties the text log, so the message searched for below can only come from the
        // ble_start() that follows.
        storage_fixture::log_take();
        size_t before = coproc::ble_log().size();
        EXPECT_FALSE(ble_start(ble));
        EXPECT_NE(storage_fixture::log_take().find("No enable, error occurred"), std::string::npos);
        BleState state;
        EXPECT_FALSE(ble_get_state(ble, &state));
        EXPECT_FALSE(ble_forget(ble));
        EXPECT_EQ(coproc::ble_log().size(), before);  // nothing asked in Error
    });
}

TEST(BleService, ForgetAsksOnlyAfterAGoodStatus) {
    run({kEnabled, {}}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusAdvertising));
        ASSERT_EQ(coproc::ble_phone_connect("AA:BB:CC:DD:EE:01"), "");
        ASSERT_TRUE(wait_status(ble, BleServiceStatusConnected));
        EXPECT_EQ(std::string(ble->remote_device_address), "AA:BB:CC:DD:EE:01");
        // ble_forget() asks for the status first. Failing that request must end the call before
        // the pairing command is sent, which the missing log line and the surviving bond both
        // show.
        coproc::ble_fail_next(BleSystemCommandGetStatus);
        EXPECT_FALSE(ble_forget(ble));
        EXPECT_FALSE(has_line(coproc::ble_log(), "System ForgetPairing"));
        EXPECT_EQ(coproc::ble_bonds().size(), 1u);
    });
}

TEST(BleService, ForgetClearsTheBonds) {
    run({kEnabled, {}}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusAdvertising));
        ASSERT_EQ(coproc::ble_phone_connect("AA:BB:CC:DD:EE:01"), "");
        ASSERT_TRUE(wait_status(ble, BleServiceStatusConnected));
        EXPECT_TRUE(ble_forget(ble));
        // Connecting creates a bond, as the count of 1 in the test above shows, so an empty list
        // here is the work of ble_forget().
        EXPECT_TRUE(coproc::ble_bonds().empty());
    });
}

TEST(BleService, ASecondCallerGetsFalseAfter100Ms) {
    run({}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusReady));
        kelo_delay_ms(50);
        // A call in progress holds the turn.
        static std::atomic<int> step{0};
        // step runs 0, 1, 2, 3: the holder sets 1 once it has the lock, the test sets 2 to ask for
        // it back, and the holder sets 3 after the release. It is static because a lambda passed
        // as a plain function pointer cannot capture a local.
        KeloThread* holder = kelo_thread_alloc_ex(
            "Holder", 1024,
            [](void* context) -> int32_t {
                Ble* b = static_cast<Ble*>(context);
                kelo_mutex_acquire(b->current_command_lock, KeloWaitForever);
                step = 1;
                while (step == 1) kelo_delay_ms(1);
                kelo_mutex_release(b->current_command_lock);
                step = 3;
                return 0;
            },
            ble);
        kelo_thread_start(holder);
        ASSERT_TRUE(wait_for([&] { return step == 1; }, 1000));
        storage_fixture::log_take();
        uint32_t start = kelo_get_tick();
        EXPECT_FALSE(ble_start(ble));
        // Only a lower bound is checked: the caller must have waited its full turn before giving
        // up.
        EXPECT_GE(kelo_get_tick() - start, 100u);
        EXPECT_NE(storage_fixture::log_take().find("API command lock missed"), std::string::npos);
        step = 2;
        // Waits for 3, which is set after the release, so the next ble_start() finds the lock
        // free. Its success shows that the refused call left nothing taken.
        ASSERT_TRUE(wait_for([&] { return step == 3; }, 1000));
        EXPECT_TRUE(ble_start(ble));
    });
}

TEST(BleService, ALinkErrorDuringACallEndsItWithFalse) {
    run({}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusReady));
        kelo_delay_ms(50);
        // Set only once start-up is over, so that the exchange made by ble_get_state() is the one
        // that meets the fault.
        coproc::fault_set(coproc::Fault::CrcError, 1);
        BleState state;
        EXPECT_FALSE(ble_get_state(ble, &state));
        // The call's failure and the change of status are separate steps, so the status is waited
        // for and not read at once.
        ASSERT_TRUE(wait_status(ble, BleServiceStatusError));
    });
}

// Appends by size, so the data needs no terminating zero, and collects across calls: "hello"
// followed by "!?" reads as "hello!?". The string belongs to the test and must live as long as the
// callback can be called.
void on_rx(size_t size, void* data, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}
// A counter and not a flag, so a missing or a doubled acknowledgement shows in the total.
void on_tx_done(void* context) { ++*static_cast<int*>(context); }

TEST(BleService, PhoneWritesReachTheRxCallbackAndTxValuesTheStack) {
    run({kEnabled, {}}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusAdvertising));
        std::string received;
        int tx_done = 0;
        // Both callbacks are registered before the phone connects, so they are in place for its
        // first write.
        ble_uart_set_rx_callback(ble, BleUartChannelNordic, on_rx, &received);
        ble_uart_set_tx_done_callback(ble, BleUartChannelHM10, on_tx_done, &tx_done);
        ASSERT_EQ(coproc::ble_phone_connect("AA:BB:CC:DD:EE:02"), "");
        ASSERT_TRUE(wait_status(ble, BleServiceStatusConnected));
        ASSERT_EQ(coproc::ble_phone_write("nordic-rx", {'h', 'e', 'l', 'l', 'o'}), "");
        ASSERT_TRUE(wait_for([&] { return received == "hello"; }, 1000));
        // The empty response is the device's acknowledgement. It is logged separately from the
        // delivery to the callback, so it gets a wait of its own.
        ASSERT_TRUE(wait_for(
            [] {
                return has_line(coproc::ble_log(), "Service Update Response 2 Nordic UART: Uart Rx Response 0 bytes");
            },
            1000));
        // A number the device does not expect: warned, still delivered, and both sides step on.
        storage_fixture::log_take();
        // Gives the phone's next write the number 7 where the device expects 2, the pair that the
        // warning below spells out.
        coproc::ble_phone_next_seq(7);
        ASSERT_EQ(coproc::ble_phone_write("nordic-rx", {'!', '?'}), "");
        ASSERT_TRUE(wait_for([&] { return received == "hello!?"; }, 1000));
        EXPECT_NE(storage_fixture::log_take().find("Uart Rx - sequence mismatch 7 != 2"), std::string::npos);
        received.clear();
        size_t before = coproc::ble_log().size();
        ASSERT_EQ(coproc::ble_phone_write("nordic-rx", {'o', 'k'}), "");
        ASSERT_TRUE(wait_for([&] { return received == "ok"; }, 1000));
        // The acknowledgement carries the number both sides expect (the model notes any other).
        ASSERT_TRUE(wait_for([&] { return model_log_from(before).size() == 1; }, 1000));
        EXPECT_EQ(model_log_from(before)[0], "Service Update Response 2 Nordic UART: Uart Rx Response 0 bytes");

        ble_uart_tx_data(ble, BleUartChannelHM10, "state", 5);
        ASSERT_TRUE(wait_for([&] { return tx_done == 1; }, 1000));
        std::string value;
        coproc::ble_phone_read("hm10-tx", &value);
        EXPECT_EQ(value, "state");
        // A second value before the first's acknowledgement finds the value locked for 250 ms.
        coproc::ble_phone_hold_ack(true);
        ble_uart_tx_data(ble, BleUartChannelHM10, "one", 3);
        // Lets "one" go out to the phone before the log is emptied and the clock is read, so the
        // measured time belongs to the second call alone.
        kelo_delay_ms(20);
        storage_fixture::log_take();
        uint32_t start = kelo_get_tick();
        ble_uart_tx_data(ble, BleUartChannelHM10, "two", 3);
        EXPECT_GE(kelo_get_tick() - start, 250u);
        EXPECT_NE(storage_fixture::log_take().find("HM10 Tx - Unable to set, char is locked!"), std::string::npos);
        coproc::ble_phone_hold_ack(false);
        // With acknowledgements flowing again "one" completes, taking the count from 1 to 2.
        ASSERT_TRUE(wait_for([&] { return tx_done == 2; }, 1000));
        // Leaves time for a late "two" to show up. The value stays "one" and the count stays 2, so
        // the refused value was dropped and not queued.
        kelo_delay_ms(50);
        coproc::ble_phone_read("hm10-tx", &value);
        EXPECT_EQ(value, "one");
        EXPECT_EQ(tx_done, 2);
    });
}

TEST(BleService, BatteryValuesGoOnlyWhenTheyChange) {
    // Set before run(), because the service reads the charge while starting. Zero equals the
    // level's initial value, so the first update sees no change in it.
    g_charge = 0;
    run({}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusReady));
        std::vector<std::string> log = coproc::ble_log();
        // The first update wrote only the status; the level went in the Init exchange as it was.
        EXPECT_TRUE(has_line(log, "Service Init Request 1 Battery Service: Battery Level Request 1 byte 0"));
        EXPECT_TRUE(has_line(log, "Service Init Request 1 Battery Service: Battery Status Request 3 bytes flags "
                                  "0x00 state 0x04C1"));
        size_t before = log.size();
        g_charging = true;
        publish_power(PowerEventChargingStateUpdate);
        ASSERT_TRUE(wait_for([&] { return coproc::ble_log().size() > before; }, 1000));
        // The wait above ends at the first new line. This pause lets a surplus second one arrive,
        // so that the size check of exactly 1 means something.
        kelo_delay_ms(50);
        std::vector<std::string> update = model_log_from(before);
        ASSERT_EQ(update.size(), 1u);
        EXPECT_EQ(update[0], "Service Update Request 1 Battery Service: Battery Status Request 3 bytes flags 0x00 "
                             "state 0x04A3");
        before = coproc::ble_log().size();
        // The charging flag stays as it was, so the status value comes out the same and only the
        // level may be sent.
        g_charge = 41;
        publish_power(PowerEventChargeAmountUpdate);
        ASSERT_TRUE(wait_for([&] { return coproc::ble_log().size() > before; }, 1000));
        kelo_delay_ms(50);
        update = model_log_from(before);
        ASSERT_EQ(update.size(), 1u);
        EXPECT_EQ(update[0], "Service Update Request 1 Battery Service: Battery Level Request 1 byte 41");
        std::string value;
        coproc::ble_phone_read("battery-level", &value);
        EXPECT_EQ(value, "41");
    });
}

TEST(BleService, UnacknowledgedEventsAreRestoredAndSentWithTheNextChange) {
    run({}, [](Ble* ble) {
        ASSERT_TRUE(wait_status(ble, BleServiceStatusReady));
        kelo_delay_ms(50);
        // Used as a prefix and counted, because the same line is expected once before and once
        // after the acknowledgement is released.
        const std::string flags = "Service Update Request 4 Device Events: Event Flags Request 4 bytes 0x00000001";
        // Held before the rename, so the event it causes is sent but stays unacknowledged.
        coproc::ble_phone_hold_ack(true);
        storage_fixture::log_take();
        rename("Desk");
        ASSERT_TRUE(wait_for([&] { return count_prefix(coproc::ble_log(), flags) == 1; }, 1000));
        EXPECT_TRUE(has_line(coproc::ble_log(), "System SetDeviceName Desk"));
        // Long enough for the service to give up on the acknowledgement and put the flag back
        // among the events still to be sent.
        kelo_delay_ms(600);
        EXPECT_NE(storage_fixture::log_take().find("Events restored"), std::string::npos);
        // The acknowledgement comes late: the restored flag goes out again.
        coproc::ble_phone_hold_ack(false);
        // There is no second rename(): the test only releases the acknowledgement, and the count
        // goes from 1 to 2.
        ASSERT_TRUE(wait_for([&] { return count_prefix(coproc::ble_log(), flags) == 2; }, 1000));
        std::string value;
        coproc::ble_phone_read("event-flags", &value);
        EXPECT_EQ(value, "0x00000001");
        (void)ble;
    });
}

// ---- the service objects alone ----

// A record of service data: index, size, type, sequence number and value.
std::vector<uint8_t> records(const std::vector<std::tuple<uint16_t, uint8_t, uint32_t, std::string>>& list,
                             uint32_t count_override = UINT32_MAX) {
    std::vector<uint8_t> out(4);
    // UINT32_MAX means the true number of records. Another value makes the count disagree with the
    // records that follow, such as a count of 2 ahead of a single record.
    uint32_t count = count_override == UINT32_MAX ? static_cast<uint32_t>(list.size()) : count_override;
    std::memcpy(out.data(), &count, 4);
    for (const auto& [index, type, seq, value] : list) {
        // The size is taken from the value, so header and value agree here; a damaged frame is
        // made by cutting the result afterwards.
        BleCharacteristicDataHeader header = {index, static_cast<uint16_t>(value.size()), type, seq};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&header);
        out.insert(out.end(), p, p + sizeof(header));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

TEST(BleServiceObject, DecodesOnlyRecordsThatFitTheStateTheServiceAndTheFrame) {
    // state is forced onto the Rx value before the parse, and state_after is compared with it
    // afterwards. A null warning leaves the log unchecked; otherwise the text must occur somewhere
    // in it.
    struct Case {
        const char* name;
        uint8_t state;
        std::vector<uint8_t> data;
        bool ok;
        uint8_t state_after;
        const char* warning;
    };
    const uint8_t Req = BleIntercomFrameTypeRequest, Rsp = BleIntercomFrameTypeResponse;
    std::vector<uint8_t> truncated = records({{0, Req, 0, "hello"}});
    // The header still announces 5 bytes for "hello", but only 3 of them are left.
    truncated.resize(truncated.size() - 2);
    // A request is accepted in Idle and a response in WaitResponse; the other pairings listed are
    // refused and keep their state. The frame that announces 2 records but holds 1 differs: its
    // first record is applied before the missing second is noticed, so the parse fails, yet the
    // state is ModifiedRemote and "a" is delivered. Warnings that start with "Uart Rx" concern one
    // record, those with "Nordic UART" the count or the index.
    std::vector<Case> cases = {
        {"request while idle", BleCharacteristicStateIdle, records({{0, Req, 0, "hello"}}), true,
         BleCharacteristicStateModifiedRemote, nullptr},
        {"response while waiting", BleCharacteristicStateWaitResponse, records({{0, Rsp, 0, ""}}), true,
         BleCharacteristicStateIdle, nullptr},
        {"response while idle", BleCharacteristicStateIdle, records({{0, Rsp, 0, ""}}), false,
         BleCharacteristicStateIdle, "Uart Rx - DECODE_ERROR!"},
        {"request while waiting", BleCharacteristicStateWaitResponse, records({{0, Req, 0, "x"}}), false,
         BleCharacteristicStateWaitResponse, "Uart Rx - DECODE_ERROR!"},
        {"request in init", BleCharacteristicStateInit, records({{0, Req, 0, "x"}}), false, BleCharacteristicStateInit,
         "Uart Rx - DECODE_ERROR!"},
        {"response in init", BleCharacteristicStateInit, records({{0, Rsp, 0, ""}}), false, BleCharacteristicStateInit,
         "Uart Rx - DECODE_ERROR!"},
        {"request while modified locally", BleCharacteristicStateModifiedLocal, records({{0, Req, 0, "x"}}), false,
         BleCharacteristicStateModifiedLocal, "Uart Rx - DECODE_ERROR!"},
        {"response while modified remotely", BleCharacteristicStateModifiedRemote, records({{0, Rsp, 0, ""}}), false,
         BleCharacteristicStateModifiedRemote, "Uart Rx - DECODE_ERROR!"},
        {"sequence mismatch", BleCharacteristicStateIdle, records({{0, Req, 9, "late"}}), true,
         BleCharacteristicStateModifiedRemote, "Uart Rx - sequence mismatch 9 != 0"},
        {"record cut short", BleCharacteristicStateIdle, truncated, false, BleCharacteristicStateIdle,
         "Uart Rx - DECODE_ERROR!"},
        {"more records than the frame", BleCharacteristicStateIdle, records({{0, Req, 0, "a"}}, 2), false,
         BleCharacteristicStateModifiedRemote, "Nordic UART - DECODE_ERROR!"},
        {"no count",
         BleCharacteristicStateIdle,
         {1, 0},
         false,
         BleCharacteristicStateIdle,
         "Nordic UART - DECODE_ERROR!"},
        {"index beyond the service", BleCharacteristicStateIdle, records({{3, Req, 0, "a"}}), false,
         BleCharacteristicStateIdle, "Nordic UART - DECODE_ERROR!"},
        {"value beyond the maximum", BleCharacteristicStateIdle, records({{0, Req, 0, std::string(238, 'a')}}), false,
         BleCharacteristicStateIdle, "Uart Rx - DECODE_ERROR!"},
    };
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage*) {
        KeloMessageQueue* queue = kelo_message_queue_alloc(5, sizeof(BleServiceObject*));
        for (const Case& c : cases) {
            // A new object for each case, so no state carries over and the expected sequence
            // number starts at 0, as the "9 != 0" warning relies on.
            BleServiceObject* service = ble_service_alloc(&service_config[BleServiceIndexNordicUart], queue, nullptr);
            BleCharacteristicObject* rx = &service->chars[BLE_UART_RX];
            rx->state = c.state;
            // An open exchange holds the value's lock.
            if (c.state == BleCharacteristicStateWaitResponse || c.state == BleCharacteristicStateModifiedRemote ||
                c.state == BleCharacteristicStateModifiedLocal) {
                kelo_semaphore_acquire(rx->lock, 0);
            }
            std::string delivered;
            rx->update_cb = on_rx;
            rx->update_ctx = &delivered;
            storage_fixture::log_take();
            EXPECT_EQ(ble_service_parse_intercom_service_data(service, c.data.data(), c.data.size()), c.ok) << c.name;
            EXPECT_EQ(rx->state, c.state_after) << c.name;
            std::string log = storage_fixture::log_take();
            if (c.warning) {
                EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
            }
            // The callback must have run exactly when the parse moved the value into
            // ModifiedRemote. The second condition leaves out the case that was already in that
            // state and is refused. The return value is not used, because the frame with the wrong
            // count delivers its first record and still fails.
            if (c.state_after == BleCharacteristicStateModifiedRemote && c.state != c.state_after) {
                EXPECT_FALSE(delivered.empty()) << c.name;
            } else {
                EXPECT_TRUE(delivered.empty()) << c.name;
            }
        }
        // A second local write while the first is unacknowledged: locked 250 ms, value and state kept.
        BleServiceObject* service = ble_service_alloc(&service_config[BleServiceIndexNordicUart], queue, nullptr);
        BleCharacteristicObject* tx = &service->chars[BLE_UART_TX];
        tx->state = BleCharacteristicStateIdle;
        ASSERT_TRUE(ble_characteristic_set_data(tx, "one", 3));
        // Stands for having sent "one": nothing transmits here, so the state is set by hand, while
        // the lock taken by the successful write stays held.
        tx->state = BleCharacteristicStateWaitResponse;
        uint32_t start = kelo_get_tick();
        EXPECT_FALSE(ble_characteristic_set_data(tx, "two", 3));
        EXPECT_GE(kelo_get_tick() - start, 250u);
        EXPECT_EQ(tx->state, BleCharacteristicStateWaitResponse);
        // Built from data_size, since the buffer holds a counted value and not a terminated
        // string.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(tx->data), tx->data_size), "one");
    });
}

}  // namespace
