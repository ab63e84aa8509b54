// The backup-SRAM record and the real-time clock over the chip models, across resets and restarts.
#include <chip_backup.h>
#include <unistd.h>

#include <chrono>

#include "hal_fixture.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"

namespace {

using hal_fixture::Device;

// The early and late stages of these two blocks, in start-up order.
void boot_nvm_rtc() {
    // The early stages are called directly, while the later ones go through hal_fixture::run, as
    // the clock calls in the tests do.
    kelo_hal_rtc_init_early();
    kelo_hal_nvm_init_early();
    hal_fixture::run([] {
        kelo_hal_nvm_init();
        kelo_hal_rtc_init();
    });
}

// The index counts 32-bit words, not bytes. In the record, word 0 is the magic, word 1 the version
// and word 4 the fault data.
uint32_t sram_word(size_t index) { return chip_reg_read(&CHIP_BKPSRAM->WORD[index]); }

class Nvm : public Device {};

// The header to plant in the record before the restart, and whether the next boot is expected to
// throw the record away.
struct RecordCase {
    const char* name;
    uint32_t magic;
    uint32_t version;
    bool reset;
};

class NvmRecord : public Nvm, public testing::WithParamInterface<RecordCase> {};

TEST_P(NvmRecord, IsKeptOrResetAcrossAReset) {
    const RecordCase& c = GetParam();
    boot_nvm_rtc();
    // The flag and the boot mode are set through the HAL while the header is still good; the
    // case's header goes in afterwards.
    kelo_hal_nvm_set_flag(KeloHalNvmFlagDebug);
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    // The raw writes rely on write access to the backup domain being open after the boot.
    chip_reg_write(&CHIP_BKPSRAM->WORD[4], 0x1234);  // fault_data
    chip_reg_write(&CHIP_BKPSRAM->WORD[0], c.magic);
    chip_reg_write(&CHIP_BKPSRAM->WORD[1], c.version);

    hal_fixture::power_cycle();
    // The first boot of a new device logs the reset as well, so its text has to go before the
    // second boot is judged.
    hal_fixture::log_text().clear();
    boot_nvm_rtc();

    EXPECT_EQ(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug), !c.reset);
    EXPECT_EQ(kelo_hal_nvm_get_boot_mode(), c.reset ? KeloHalNvmBootModeNormal : KeloHalNvmBootModeUpdate);
    EXPECT_EQ(sram_word(4), c.reset ? 0u : 0x1234u);
    EXPECT_EQ(logged("Data was reset"), c.reset);
    EXPECT_TRUE(logged("Init OK"));
    // The log level follows the debug flag: a kept flag gives Debug, a cleared one gives Info.
    EXPECT_EQ(kelo_log_get_level(), c.reset ? KeloLogLevelInfo : KeloLogLevelDebug);
}

// A wrong magic and a version other than 1 each suffice to reset the record, also when the rest of
// the header is right.
INSTANTIATE_TEST_SUITE_P(Cases, NvmRecord,
                         testing::Values(RecordCase{"Valid", KELO_HAL_NVM_MAGIC, 1, false},
                                         RecordCase{"BadMagic", 0xB00B0004u, 1, true},
                                         RecordCase{"Version2", KELO_HAL_NVM_MAGIC, 2, true}),
                         [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST_F(Nvm, ResetClearsEveryFieldAndSetsTheHeader) {
    boot_nvm_rtc();
    // A pattern other than zero in all six words makes a field that the reset skips show up.
    for (size_t i = 0; i < 6; i++) chip_reg_write(&CHIP_BKPSRAM->WORD[i], 0xA5A5A5A5u);
    kelo_hal_nvm_reset();
    EXPECT_EQ(sram_word(0), KELO_HAL_NVM_MAGIC);
    EXPECT_EQ(sram_word(1), KELO_HAL_NVM_VERSION);
    for (size_t i = 2; i < 6; i++) EXPECT_EQ(sram_word(i), 0u) << "word " << i;
}

TEST_F(Nvm, AFreshDeviceStartsWithAResetRecord) {
    boot_nvm_rtc();
    EXPECT_TRUE(logged("Data was reset"));
    EXPECT_EQ(kelo_hal_nvm_get_boot_mode(), KeloHalNvmBootModeNormal);
}

TEST_F(Nvm, FlagsAndBootModeSurviveARestartOfTheVirtualDevice) {
    boot_nvm_rtc();
    kelo_hal_nvm_set_flag(KeloHalNvmFlagRebootIntoShippingMode);
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    // Another process on the same folder.
    chip_backup_host_set_state_dir(nullptr);
    // The models are reset while no folder is attached, so the next attach has to bring the record
    // back from the folder.
    chip_host_reset_models();
    chip_backup_host_set_state_dir(dir_.path());
    hal_fixture::early_core();
    // Without this the message of the first boot would still be there and fail the last check.
    hal_fixture::log_text().clear();
    boot_nvm_rtc();
    EXPECT_TRUE(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagRebootIntoShippingMode));
    EXPECT_EQ(kelo_hal_nvm_get_boot_mode(), KeloHalNvmBootModeUpdate);
    EXPECT_FALSE(logged("Data was reset"));
}

// Three flag changes meet here: one made before the interrupt, one made while it is pending and
// one made by its handler. After Debug is cleared again, the other two must both be left.
TEST_F(Nvm, FlagChangesFromThreadsAndInterruptsKeepEachOther) {
    boot_nvm_rtc();
    hal_fixture::run([] {
        kelo_hal_nvm_set_flag(KeloHalNvmFlagDebug);
        // An interrupt taken between the read and the write of a flag change must not lose either.
        cpu_irq_set_handler(42, [] { kelo_hal_nvm_set_flag(KeloHalNvmFlagStorageFormatInternal); });
        cpu_irq_set_priority(42, 0x60);
        cpu_irq_set_enabled(42, true);
        __KeloCriticalInfo info = __kelo_critical_enter();
        cpu_irq_pend(42);  // held off by the section, as during the change below
        kelo_hal_nvm_set_flag(KeloHalNvmFlagDetailedFilename);
        // Leaving the section lets the pending interrupt in, so its handler adds its flag to a
        // record that already has DetailedFilename.
        __kelo_critical_exit(info);
        kelo_hal_nvm_reset_flag(KeloHalNvmFlagDebug);
        cpu_irq_set_enabled(42, false);
    });
    EXPECT_FALSE(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug));
    EXPECT_TRUE(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDetailedFilename));
    EXPECT_TRUE(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagStorageFormatInternal));
}

// Builds a clock value without asking for the weekday. The trip through the timestamp and back
// fills in dayofweek, which the set and read test compares too.
DateTimeMs at(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
              uint16_t millis) {
    DateTime dt{};
    dt.year = year;
    dt.month = month;
    dt.dayofmonth = day;
    dt.hour = hour;
    dt.minute = minute;
    dt.second = second;
    DateTimeMs result{};
    result.dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&dt));
    result.millis = millis;
    return result;
}

class Rtc : public Device {
protected:
    // The lambda writes to the local by reference, so the value is complete once run has returned.
    static DateTimeMs read_clock() {
        DateTimeMs now{};
        hal_fixture::run([&now] { now = kelo_hal_rtc_get_datetime(); });
        return now;
    }

    // Hands on the HAL's own answer, so a test can tell a refused value from an accepted one.
    static bool set_clock(const DateTimeMs& value) {
        bool ok = false;
        hal_fixture::run([&] { ok = kelo_hal_rtc_set_datetime(&value); });
        return ok;
    }
};

TEST_F(Rtc, AFreshDeviceStartsAt20260101AndMarksTheFirstBoot) {
    boot_nvm_rtc();
    DateTimeMs now = read_clock();
    EXPECT_EQ(now.dt.year, 2026);
    EXPECT_EQ(now.dt.month, 1);
    EXPECT_EQ(now.dt.dayofmonth, 1);
    EXPECT_EQ(now.dt.dayofweek, 4);  // a Thursday
    EXPECT_EQ(now.dt.hour, 0);
    EXPECT_EQ(now.dt.minute, 0);
    EXPECT_EQ(now.dt.second, 0);
    // The marker sits in a backup register, so it lives and dies with the clock's own domain.
    EXPECT_EQ(chip_reg_read(&CHIP_TAMP->BKPR[0]), KELO_HAL_RTC_FIRST_BOOT_MARKER);
}

TEST_F(Rtc, ALaterBootLeavesASetClockAlone) {
    boot_nvm_rtc();
    // The year differs from the 2026 of a first boot, so a second boot that set the clock again
    // would be noticed.
    ASSERT_TRUE(set_clock(at(2031, 7, 14, 8, 30, 0, 0)));
    hal_fixture::power_cycle();
    boot_nvm_rtc();
    DateTimeMs now = read_clock();
    EXPECT_EQ(now.dt.year, 2031);
    EXPECT_EQ(now.dt.hour, 8);
    EXPECT_EQ(now.dt.minute, 30);
}

// The expected value counts to the second only; its millis field is not compared. The milliseconds
// read must lie between the two bounds, both included.
struct SetCase {
    const char* name;
    DateTimeMs set;
    DateTimeMs expect;  // second-exact
    uint16_t millis_min;
    uint16_t millis_max;
};

class RtcSetRead : public Rtc, public testing::WithParamInterface<SetCase> {};

TEST_P(RtcSetRead, ReadsBackWithTheMillisecondShift) {
    const SetCase& c = GetParam();
    boot_nvm_rtc();
    ASSERT_TRUE(set_clock(c.set));
    DateTimeMs now = read_clock();
    // Comparing timestamps checks date and time in one go. The weekday is not covered by that and
    // gets a line of its own.
    EXPECT_EQ(datetime_datetime_to_timestamp(&now.dt), datetime_datetime_to_timestamp(&c.expect.dt));
    EXPECT_EQ(now.dt.dayofweek, c.expect.dt.dayofweek);
    EXPECT_GE(now.millis, c.millis_min);
    EXPECT_LE(now.millis, c.millis_max);
}

// At 256 steps to the second a step is about 3.9 ms, so a bound of 8 leaves room for about two
// steps and a bound of 4 for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtcSetRead,
    testing::Values(
        // .000 adds a second and takes back 255 steps: the read right after sees SSR above PREDIV_S.
        SetCase{"WholeSecond", at(2025, 3, 1, 12, 34, 56, 0), at(2025, 3, 1, 12, 34, 56, 0), 0, 8},
        SetCase{"HalfSecond", at(2025, 3, 1, 12, 34, 56, 500), at(2025, 3, 1, 12, 34, 56, 0), 500, 508},
        // .999 gives the next second minus about one step.
        SetCase{"LastMillisecond", at(2025, 3, 1, 12, 34, 56, 999), at(2025, 3, 1, 12, 34, 57, 0), 0, 4},
        // The step back after the shift crosses midnight and the year.
        SetCase{"StepBackOverNewYear", at(2030, 12, 31, 23, 59, 59, 0), at(2030, 12, 31, 23, 59, 59, 0), 0, 8},
        SetCase{"FirstYear", at(2000, 1, 1, 0, 0, 0, 0), at(2000, 1, 1, 0, 0, 0, 0), 0, 8},
        SetCase{"LastYear", at(2099, 12, 31, 23, 59, 58, 0), at(2099, 12, 31, 23, 59, 58, 0), 0, 8}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

TEST_F(Rtc, TheClockRunsWithTime) {
    boot_nvm_rtc();
    ASSERT_TRUE(set_clock(at(2025, 3, 1, 12, 0, 0, 0)));
    time_t before = 0, after = 0;
    // Both readings and the delay share one run, so little else than the delay lies between them.
    hal_fixture::run([&] {
        before = kelo_hal_rtc_get_timestamp_ms();
        kelo_delay_ms(2500);
        after = kelo_hal_rtc_get_timestamp_ms();
    });
    // The tolerance accepts 2493 to 2509 ms, a few steps of the sub-second counter around the
    // delay.
    EXPECT_NEAR(static_cast<double>(after - before), 2501.0, 8.0);
    DateTimeMs set = at(2025, 3, 1, 12, 0, 0, 0);
    // The integer division drops the milliseconds, so the first reading must still be within the
    // second that was set.
    EXPECT_EQ(before / 1000, datetime_datetime_to_timestamp(&set.dt));
}

// Holds the fields raw, weekday included, because at() works the weekday out itself and could not
// carry a wrong one.
struct RefuseCase {
    const char* name;
    uint16_t year;
    uint8_t month, day, weekday, hour, minute, second;
    uint16_t millis;
};

class RtcRefuse : public Rtc, public testing::WithParamInterface<RefuseCase> {};

TEST_P(RtcRefuse, RefusesFieldsOutOfRangeAndKeepsTheClock) {
    const RefuseCase& c = GetParam();
    boot_nvm_rtc();
    DateTimeMs bad{};
    bad.dt.year = c.year;
    bad.dt.month = c.month;
    bad.dt.dayofmonth = c.day;
    bad.dt.dayofweek = c.weekday;
    bad.dt.hour = c.hour;
    bad.dt.minute = c.minute;
    bad.dt.second = c.second;
    bad.millis = c.millis;
    EXPECT_FALSE(set_clock(bad));
    // None of the cases uses 2026, so reading the year of the first boot shows that nothing of the
    // bad value was taken.
    EXPECT_EQ(read_clock().dt.year, 2026);
}

// Each case puts one field out of range and leaves the others within theirs. The day is judged by
// month and year: 29 February fails in 2025, which is no leap year, and 31 April fails in any
// year.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtcRefuse,
    testing::Values(
        RefuseCase{"Year1999", 1999, 12, 31, 5, 23, 0, 0, 0}, RefuseCase{"Year2100", 2100, 1, 1, 5, 0, 0, 0, 0},
        RefuseCase{"Year2255", 2255, 1, 1, 1, 0, 0, 0, 0}, RefuseCase{"Month0", 2025, 0, 1, 1, 0, 0, 0, 0},
        RefuseCase{"Month13", 2025, 13, 1, 1, 0, 0, 0, 0}, RefuseCase{"Day0", 2025, 1, 0, 1, 0, 0, 0, 0},
        RefuseCase{"Feb29OfACommonYear", 2025, 2, 29, 6, 0, 0, 0, 0}, RefuseCase{"April31", 2025, 4, 31, 4, 0, 0, 0, 0},
        RefuseCase{"Weekday0", 2025, 1, 1, 0, 0, 0, 0, 0}, RefuseCase{"Weekday8", 2025, 1, 1, 8, 0, 0, 0, 0},
        RefuseCase{"Hour24", 2025, 1, 1, 3, 24, 0, 0, 0}, RefuseCase{"Minute60", 2025, 1, 1, 3, 0, 60, 0, 0},
        RefuseCase{"Second60", 2025, 1, 1, 3, 0, 0, 60, 0}, RefuseCase{"Millis1000", 2025, 1, 1, 3, 0, 0, 0, 1000}),
    [](const testing::TestParamInfo<RefuseCase>& info) { return info.param.name; });

TEST_F(Rtc, ARestartKeepsTheTimeMovedOnByTheTimeOff) {
    boot_nvm_rtc();
    ASSERT_TRUE(set_clock(at(2025, 6, 1, 10, 0, 0, 0)));
    time_t set_ms = 0;
    // Taken before the first clock reading, and its counterpart after the second, so the host's
    // span encloses both readings.
    const auto host_before = std::chrono::steady_clock::now();
    hal_fixture::run([&] { set_ms = kelo_hal_rtc_get_timestamp_ms(); });
    // The process ends, time passes on the host, a new process opens the same folder.
    chip_backup_host_set_state_dir(nullptr);
    // A real sleep of 300000 microseconds, because the time off is measured on the host. It gives
    // the lower bound of 300 ms below.
    usleep(300000);
    chip_host_reset_models();
    chip_backup_host_set_state_dir(dir_.path());
    hal_fixture::early_core();
    boot_nvm_rtc();
    time_t now_ms = 0;
    hal_fixture::run([&] { now_ms = kelo_hal_rtc_get_timestamp_ms(); });
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               host_before).count();
    EXPECT_GE(now_ms - set_ms, 300);
    // No more than the host's own time between the readings (however busy the host was), and the second
    // that init mode's restart of the sub-second counter may add once per boot.
    EXPECT_LT(now_ms - set_ms, host_ms + 1000);
}

TEST_F(Rtc, ANewFolderIsAClockThatWasNeverSet) {
    boot_nvm_rtc();
    ASSERT_TRUE(set_clock(at(2033, 1, 1, 0, 0, 0, 0)));
    StateDir other;
    chip_host_reset_models();
    // The new folder holds neither a clock nor a marker, so the boot that follows starts at 2026
    // again and not at the 2033 set before.
    chip_backup_host_set_state_dir(other.path());
    hal_fixture::early_core();
    boot_nvm_rtc();
    EXPECT_EQ(read_clock().dt.year, 2026);
    EXPECT_TRUE(logged("Data was reset"));
}

TEST_F(Rtc, ABatteryThatCannotHoldTheBackupDomainLosesTheClock) {
    boot_nvm_rtc();
    ASSERT_TRUE(set_clock(at(2033, 1, 1, 0, 0, 0, 0)));
    // The battery is taken away before the power cycle, so nothing holds the domain while the
    // power is off.
    board_power_host_set_battery(false, 0, 0);
    hal_fixture::power_cycle();
    // The board's power model is put back before the boot, so the loss of the clock comes from the
    // cycle alone.
    board_power_host_reset();
    boot_nvm_rtc();
    EXPECT_EQ(read_clock().dt.year, 2026);
}

using RtcDeath = Rtc;

// EXPECT_EXIT runs its statement in a child process, so a crash or a changed register does not
// reach the next check. All three start from the same booted device, and each wants exit code 10
// together with the given text.
TEST_F(RtcDeath, BrokenContractsCrash) {
    boot_nvm_rtc();
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_rtc_set_datetime(nullptr); }), testing::ExitedWithCode(10),
                "kelo_check failed");
    EXPECT_EXIT(hal_fixture::run([] {
                    // The handler reads the clock in interrupt context, which the HAL refuses with
                    // a failed check.
                    cpu_irq_set_handler(42, [] { kelo_hal_rtc_get_datetime(); });
                    cpu_irq_set_priority(42, 0x60);
                    cpu_irq_set_enabled(42, true);
                    cpu_irq_pend(42);
                    cpu_poll();
                }),
                testing::ExitedWithCode(10), "kelo_check failed");
    // A clock without its crystal never resynchronises.
    EXPECT_EXIT(hal_fixture::run([] {
                    // With RTCEN cleared the calendar copy is no longer renewed. The first read
                    // still finds a copy ready, and the second waits for the RS flag until the
                    // timeout ends it.
                    chip_reg_clear_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_RTCEN);
                    kelo_hal_rtc_get_datetime();  // takes the last copy
                    kelo_hal_rtc_get_datetime();
                }),
                testing::ExitedWithCode(10), "RTC sync timeout: RS flag not set in time");
}

}  // namespace
