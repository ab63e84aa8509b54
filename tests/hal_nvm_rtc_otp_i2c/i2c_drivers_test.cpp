// The I2C bus over the controller model, and the light-sensor and charger drivers over their chip
// models.
#include <chip_i2c.h>

#include <cmath>
#include <vector>

#include "bh1730.h"
#include "bq25798.h"
#include "hal_fixture.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_light_sensor.h"
#include "kelo_kernel.h"

namespace {

using hal_fixture::Device;

// A memory-like test device at 7-bit address 0x50: records each transaction.
struct Recorder {
    // Bytes the device was sent, in order; they pile up over transactions until a test's set-up
    // assigns a new Recorder.
    std::vector<uint8_t> written;
    // Value handed out by the next read. It counts up from 0 and wraps after 255, so a reader can
    // tell a lost or repeated byte by its position.
    uint8_t next = 0;
    // Address phases that reached the device, reads and writes alike.
    int starts = 0;
    int stops = 0;
};

// Global because the callbacks below capture nothing and ignore their context pointer.
Recorder g_recorder;

// Callbacks in the order start, write, read, stop. The first two return whether the device
// acknowledges; the start callback also learns whether the transfer is a read.
constexpr ChipI2cHostDevice kRecorder = {
    [](void*, bool) {
        g_recorder.starts++;
        return true;
    },
    [](void*, uint8_t byte) {
        g_recorder.written.push_back(byte);
        return true;
    },
    [](void*) { return g_recorder.next++; },
    [](void*) { g_recorder.stops++; },
};

// The driver calls take this form as it stands, while the controller model wants the 7-bit
// address, hence the shifts: 0xA0 >> 1 = 0x50.
constexpr uint8_t kRecorderAddress = 0xA0;  // 8-bit form

// Adds the recorder and the bus driver to the virtual device. The light-sensor and charger
// fixtures build on it, so they get the same bus set-up.
class I2c : public Device {
protected:
    void SetUp() override {
        // Comes first because it resets the chip models; the recorder and the bus driver are then
        // set up on that fresh state.
        Device::SetUp();
        // The recorder outlives a test, so without this the counts and bytes of the previous one
        // would be added in.
        g_recorder = Recorder{};
        chip_i2c_host_attach(kRecorderAddress >> 1, &kRecorder, nullptr);
        kelo_hal_i2c_init_early();
    }
    void TearDown() override {
        chip_i2c_host_attach(kRecorderAddress >> 1, nullptr, nullptr);
        kelo_hal_i2c_deinit_early();
        Device::TearDown();
    }

    // Static, so that the capture-free lambdas of the death tests can call it too.
    static KeloHalI2cBusHandle* bus() { return &kelo_hal_i2c_handle_1; }
};

// A length of 300 does not fit an 8-bit count: cut to 8 bits it would be 300 - 256 = 44 bytes, and
// both the data and the start and stop counts below would show a split made wrongly.
TEST_F(I2c, LongTransfersRunInPiecesWithReloadAndOneStop) {
    std::vector<uint8_t> out(300);
    // Multiplying by 7 makes the pattern repeat only after 256 bytes, so a piece sent twice or
    // from the wrong offset changes the comparison.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> in(300);
    bool wrote = false, read = false;
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        wrote = kelo_hal_i2c_tx(bus(), kRecorderAddress, out.data(), out.size(), 50);
        read = kelo_hal_i2c_rx_ext(bus(), kRecorderAddress, false, in.data(), in.size(), KeloHalI2cBeginStart,
                                   KeloHalI2cEndStop, 50);
        kelo_hal_i2c_release(bus());
    });
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    EXPECT_EQ(g_recorder.written, out);
    // The recorder's counter wraps like the cast does: in[255] is 255 and in[256] is 0 again.
    for (size_t i = 0; i < in.size(); i++) ASSERT_EQ(in[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(g_recorder.starts, 2);  // one address phase per transfer, none per piece
    EXPECT_EQ(g_recorder.stops, 2);
}

// The first half ends without a stop and the second begins without a start, so the device sees one
// transaction of four bytes.
TEST_F(I2c, APausedTransferResumesWithoutANewStart) {
    const uint8_t head[2] = {1, 2}, tail[2] = {3, 4};
    bool ok = false;
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        // The bus stays held across both halves, and && skips the resume if the paused half
        // failed, as there would be nothing to continue.
        ok = kelo_hal_i2c_tx_ext(bus(), kRecorderAddress, false, head, 2, KeloHalI2cBeginStart, KeloHalI2cEndPause,
                                 50) &&
             kelo_hal_i2c_tx_ext(bus(), kRecorderAddress, false, tail, 2, KeloHalI2cBeginResume, KeloHalI2cEndStop, 50);
        kelo_hal_i2c_release(bus());
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_recorder.written, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(g_recorder.starts, 1);
    EXPECT_EQ(g_recorder.stops, 1);
}

TEST_F(I2c, ANackFailsTheTransferAndTheBusStaysUsable) {
    chip_i2c_host_set_nack(kRecorderAddress >> 1, true);
    const uint8_t data[3] = {1, 2, 3};
    // Both results start as the opposite of what is expected, so a body that stopped early cannot
    // pass. Other tests here start their results the same way.
    bool refused = true, accepted = false;
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        refused = kelo_hal_i2c_tx(bus(), kRecorderAddress, data, sizeof(data), 50);
        // The second try runs under the same acquire, so the failed transfer itself has to leave
        // the controller ready; no release and new set-up comes in between.
        chip_i2c_host_set_nack(kRecorderAddress >> 1, false);
        accepted = kelo_hal_i2c_tx(bus(), kRecorderAddress, data, sizeof(data), 50);
        kelo_hal_i2c_release(bus());
    });
    EXPECT_FALSE(refused);
    EXPECT_TRUE(accepted);
    // Three bytes in all: the accepted transfer's data, and nothing from the refused one.
    EXPECT_EQ(g_recorder.written.size(), 3u);
}

TEST_F(I2c, AStuckBusTimesOut) {
    chip_i2c_host_set_bus_stuck(true);
    const uint8_t data[1] = {1};
    bool ok = true;
    uint64_t waited_ns = 0;
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        uint64_t start = rtos_host_time_ns();
        // The last argument is the time-out in milliseconds, here 20, which the bounds on
        // waited_ns check.
        ok = kelo_hal_i2c_tx(bus(), kRecorderAddress, data, sizeof(data), 20);
        waited_ns = rtos_host_time_ns() - start;
        kelo_hal_i2c_release(bus());
    });
    EXPECT_FALSE(ok);
    EXPECT_GE(waited_ns, 20000000u);
    // The wait is measured in virtual time, so a slow or busy host does not push it over the upper
    // bound.
    EXPECT_LT(waited_ns, 40000000u);
    // The device was not even addressed: the transfer gave up before its start condition got
    // through.
    EXPECT_EQ(g_recorder.starts, 0);
}

TEST_F(I2c, ControllerAndPinsArePoweredOnlyWhileHeld) {
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        EXPECT_TRUE(chip_reg_is_set(&CHIP_RCC->APB1ENR1, CHIP_RCC_APB1_1_I2C1));
        EXPECT_EQ(chip_reg_read(&CHIP_I2C1->TIMINGR), KELO_HAL_I2C_TIMING_400KHZ);
        kelo_hal_i2c_release(bus());
        EXPECT_FALSE(chip_reg_is_set(&CHIP_RCC->APB1ENR1, CHIP_RCC_APB1_1_I2C1));
        // MODER holds two bits per pin, so pins 8 and 9 sit at bits 16 to 19; binary 11 is analog
        // mode, and both pins together read 0xF.
        EXPECT_EQ((chip_reg_read(&CHIP_GPIOB->MODER) >> 16) & 0xFu, 0xFu);  // PB8, PB9 analog
    });
}

TEST_F(I2c, AnotherThreadWaitsForTheBus) {
    std::vector<int> order;
    hal_fixture::run([&] {
        kelo_hal_i2c_acquire(bus());
        // Slot 1, because slot 0 holds the stack and the body of the running test task.
        hal_fixture::spawn(1, 17, [&] {
            kelo_hal_i2c_acquire(bus());  // waits: not the holder's second acquire
            order.push_back(2);
            kelo_hal_i2c_release(bus());
        });
        // Recorded while the bus is still held, so 1 comes first provided the other thread's
        // acquire blocks until the release.
        order.push_back(1);
        kelo_hal_i2c_release(bus());
        // Gives the other thread time to take the bus and finish. The scheduler ends when this
        // body returns, and a thread still waiting then would leave 2 out of the order.
        kelo_delay_ms(1);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

using I2cDeath = I2c;

// EXPECT_EXIT runs its statement in a child process, so the halt does not end the test program.
// Exit code and message must both match, which tells a failed check from an ordinary return.
TEST_F(I2cDeath, MisuseCrashesInsteadOfHanging) {
    const uint8_t data[1] = {0};
    // A second acquire by the holder fails its check at once (it used to wait for itself).
    EXPECT_EXIT(hal_fixture::run([] {
                    kelo_hal_i2c_acquire(bus());
                    kelo_hal_i2c_acquire(bus());
                }),
                testing::ExitedWithCode(10), "kelo_check failed");
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_i2c_release(bus()); }), testing::ExitedWithCode(10),
                "kelo_check failed");
    // Transfers do not take the bus themselves: without a prior acquire the call halts.
    EXPECT_EXIT(hal_fixture::run([&] { kelo_hal_i2c_tx(bus(), kRecorderAddress, data, 1, 50); }),
                testing::ExitedWithCode(10), "kelo_check failed");
    EXPECT_EXIT(hal_fixture::run([&] {
                    kelo_hal_i2c_acquire(bus());
                    // The bus is properly held here, so it is the zero time-out that is refused.
                    kelo_hal_i2c_tx(bus(), kRecorderAddress, data, 1, 0);
                }),
                testing::ExitedWithCode(10), "kelo_check failed");
    EXPECT_EXIT(hal_fixture::run([] { kelo_hal_i2c_read_reg_8(nullptr, 0x52, 0, nullptr, 50); }),
                testing::ExitedWithCode(10), "kelo_check failed");
}

class LightSensor : public I2c {};

// One pair of raw channel counts, visible and infrared, with the lux they must give. The name
// becomes part of the test's name, where a dot is not allowed, hence Ratio0_1 for 0.1.
struct LuxCase {
    const char* name;
    uint16_t data0;
    uint16_t data1;
    float lux;
};

class LuxTable : public LightSensor, public testing::WithParamInterface<LuxCase> {};

// About 1.0003. Small, but it shows: 1016.7 becomes 1017.0, a shift of 0.3 against the table's
// tolerance of 0.05.
constexpr float kScale = 102.6f / 102.5696f;

TEST_P(LuxTable, ConvertsBothChannels) {
    const LuxCase& c = GetParam();
    // Sets the counts directly instead of a light level, so the test covers the driver's
    // conversion alone.
    board_bh1730_host_set_counts(c.data0, c.data1);
    // Starts below zero so that the cases expecting 0 prove that a value was really written.
    float lux = -1.0f;
    bool ok = false;
    hal_fixture::run([&] {
        // A failed ASSERT leaves just this lambda; ok then stays false and the check after the run
        // fails as well.
        ASSERT_TRUE(kelo_hal_light_sensor_init(bus()));
        ok = kelo_hal_light_sensor_read_lux(bus(), &lux);
    });
    EXPECT_TRUE(ok);
    EXPECT_NEAR(lux, c.lux, 0.05f);
}

// The ratio data1 / data0 picks a band, and lux is a * data0 - b * data1 with that band's factors.
// For 1000 and 400: 0.795 * 1000 - 0.859 * 400 = 451.4, then times kScale. For 1000 and 2125: 276
// - 0.130 * 2125 = -0.25, given as 0. With data0 at zero there is no ratio to form, and the result
// is 0.
INSTANTIATE_TEST_SUITE_P(Cases, LuxTable,
                         testing::Values(LuxCase{"Dark", 0, 0, 0.0f}, LuxCase{"Data0Zero", 0, 500, 0.0f},
                                         LuxCase{"Ratio0_1", 1000, 100, (1290.0f - 273.3f) * kScale},
                                         LuxCase{"Ratio0_4", 1000, 400, (795.0f - 343.6f) * kScale},
                                         LuxCase{"Ratio0_8", 1000, 800, (510.0f - 276.0f) * kScale},
                                         LuxCase{"Ratio1_5", 1000, 1500, (276.0f - 195.0f) * kScale},
                                         // The last band dips below zero just under 2.13: clamped.
                                         LuxCase{"Ratio2_125", 1000, 2125, 0.0f},
                                         LuxCase{"Ratio2_13", 1000, 2130, 0.0f}, LuxCase{"Ratio3", 1000, 3000, 0.0f}),
                         [](const testing::TestParamInfo<LuxCase>& info) { return info.param.name; });

TEST_F(LightSensor, ReadsBackTheLightLevelOfTheScene) {
    board_bh1730_host_set_lux(250.0f);
    board_bh1730_host_set_ir_ratio(0.4f);
    float lux = 0.0f;
    uint16_t visible = 0, infrared = 0;
    hal_fixture::run([&] {
        ASSERT_TRUE(kelo_hal_light_sensor_init(bus()));
        ASSERT_TRUE(kelo_hal_light_sensor_read_lux(bus(), &lux));
        ASSERT_TRUE(kelo_hal_light_sensor_read_raw(bus(), KeloHalLightSensorLightWavelength600nm, &visible));
        ASSERT_TRUE(kelo_hal_light_sensor_read_raw(bus(), KeloHalLightSensorLightWavelength840nm, &infrared));
    });
    // At this ratio one visible count weighs 0.795 lux and one infrared count 0.859, with opposite
    // signs, so rounding to whole counts stays within 1 lux.
    EXPECT_NEAR(lux, 250.0f, 1.0f);
    EXPECT_NEAR(static_cast<float>(infrared) / visible, 0.4f, 0.01f);
    EXPECT_EQ(board_bh1730_host_get_register(0x01), 0xDA);
}

// Beyond the visible channel's range each channel clips on its own; the reading stays above the top of
// the light levels' range (10000 lux) instead of collapsing.
TEST_F(LightSensor, BrightLightClipsEachChannelOnItsOwn) {
    board_bh1730_host_set_lux(100000.0f);
    board_bh1730_host_set_ir_ratio(0.1f);
    float lux = 0.0f;
    uint16_t visible = 0, infrared = 0;
    hal_fixture::run([&] {
        ASSERT_TRUE(kelo_hal_light_sensor_init(bus()));
        ASSERT_TRUE(kelo_hal_light_sensor_read_lux(bus(), &lux));
        ASSERT_TRUE(kelo_hal_light_sensor_read_raw(bus(), KeloHalLightSensorLightWavelength600nm, &visible));
        ASSERT_TRUE(kelo_hal_light_sensor_read_raw(bus(), KeloHalLightSensorLightWavelength840nm, &infrared));
    });
    EXPECT_EQ(visible, 65535);
    // Turns the light level back into the count a wider channel would give: at ratio 0.1 a visible
    // count is worth 1.29 - 2.733 * 0.1 = 1.0167 lux, so 100000 lux needs about 98328 counts,
    // above the 65535 limit. The infrared tenth, about 9833, still fits.
    const float unclipped_visible = 100000.0f / kScale / (1.29f - 0.2733f);
    EXPECT_NEAR(infrared, unclipped_visible * 0.1f, 1.0f);
    // The clipped ratio is 9833 / 65535, about 0.15, and the same band's factors still apply: the
    // reading comes to about 57700 lux.
    EXPECT_NEAR(lux, (1.29f * 65535 - 2.733f * infrared) * kScale, 2.0f);
    EXPECT_GT(lux, 10000.0f);
}

TEST_F(LightSensor, OtherWavelengthsAndAnAbsentSensorGiveFalse) {
    chip_i2c_host_set_nack(BOARD_BH1730_ADDRESS, true);
    uint16_t value = 77;
    float lux = 5.0f;
    bool init = true, raw = true, read = true;
    hal_fixture::run([&] {
        init = kelo_hal_light_sensor_init(bus());
        read = kelo_hal_light_sensor_read_lux(bus(), &lux);
        // The sensor answers again before the next call, so that its failure comes from the
        // unsupported wavelength and not from the missing device.
        chip_i2c_host_set_nack(BOARD_BH1730_ADDRESS, false);
        raw = kelo_hal_light_sensor_read_raw(bus(), static_cast<KeloHalLightSensorLightWavelength>(2), &value);
        kelo_hal_i2c_acquire(bus());  // released after the failure
        kelo_hal_i2c_release(bus());
    });
    EXPECT_FALSE(init);
    EXPECT_FALSE(read);
    EXPECT_FALSE(raw);
    // The outputs keep their starting values on failure.
    EXPECT_EQ(value, 77);
    EXPECT_EQ(lux, 5.0f);
}

// Unlike the light-sensor functions, which take the bus themselves, the charger functions expect
// the caller to hold it; hence the wrapper below.
class Charger : public I2c {
protected:
    // Runs body holding the bus, as the power service does.
    static void with_bus(const std::function<void()>& body) {
        hal_fixture::run([&] {
            kelo_hal_i2c_acquire(bus());
            // An ASSERT failing inside body returns from body alone, so the release still runs.
            body();
            kelo_hal_i2c_release(bus());
        });
    }
    // Joins two neighbouring registers, high byte at the lower address: 0x01 and 0xA4 at addresses
    // 0x01 and 0x02 give 0x01A4.
    static uint16_t reg16(uint8_t address) {
        return static_cast<uint16_t>(board_bq25798_host_get_register(address) << 8 |
                                     board_bq25798_host_get_register(address + 1));
    }
};

TEST_F(Charger, IdentifiesThePartNumber) {
    bool ours = false, other = true;
    with_bus([&] {
        // The part number sits in bits 3 to 5 above the revision: 0x18 is part 3, revision 0, and
        // 0x20 is part 4. Both reads succeed, as the log's ret: 1 shows, so the second refusal is
        // about the number.
        board_bq25798_host_set_register(0x48, 0x18);
        ours = bq25798_init(bus());
        board_bq25798_host_set_register(0x48, 0x20);
        other = bq25798_init(bus());
    });
    EXPECT_TRUE(ours);
    EXPECT_FALSE(other);
    EXPECT_TRUE(logged("ret: 1 pn: 3 rev: 0"));
    EXPECT_TRUE(logged("ret: 1 pn: 4 rev: 0"));
}

TEST_F(Charger, WritesTheLimitsAsRegisterValues) {
    bool input = false, charge = false, voltage = false;
    with_bus([&] {
        voltage = bq25798_set_charge_voltage_limit(bus(), 4200);
        input = bq25798_set_input_current_limit(bus(), 500);
        charge = bq25798_set_charge_current_limit(bus(), 5000);
    });
    EXPECT_TRUE(voltage && input && charge);
    // The limits are stored in steps of 10 mV or 10 mA: 4200 / 10 = 420 = 0x01A4, 500 / 10 = 50
    // and 5000 / 10 = 500.
    EXPECT_EQ(reg16(0x01), 0x01A4);
    EXPECT_EQ(reg16(0x06), 50);
    EXPECT_EQ(reg16(0x03), 500);
    bool reset = false;
    // A second run on a new scheduler. The charger model keeps its registers in between, so the
    // 500 written above is still there for the reset to undo.
    with_bus([&] { reset = bq25798_reset(bus()); });
    EXPECT_TRUE(reset);
    EXPECT_EQ(reg16(0x03), 100);  // power-on value again
    EXPECT_EQ(board_bq25798_host_get_register(0x09) & 0x40, 0);
}

TEST_F(Charger, ReadsTheFaultBits) {
    board_bq25798_host_set_register(0x20, 0x40);  // VBUS over-voltage
    board_bq25798_host_set_register(0x21, 0x04);  // thermal shutdown
    Bq25798ChargerFault fault{};
    bool ok = false;
    with_bus([&] { ok = bq25798_get_charger_fault(bus(), &fault); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fault.vbus_ovp);
    EXPECT_TRUE(fault.therm_shut);
    // Flags whose bits were not set must stay false, which would catch a field placed at the wrong
    // bit.
    EXPECT_FALSE(fault.vbat_ovp);
    EXPECT_FALSE(fault.vsys_short);
}

TEST_F(Charger, ConfigurationReportsAFailedWrite) {
    bool configured = false, refused = true, limit = true;
    with_bus([&] {
        configured = bq25798_set_cfg(bus());
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, true);
        refused = bq25798_set_cfg(bus());
        // Called on its own so that its failure message can be checked too; each message names the
        // register whose write failed.
        limit = bq25798_set_input_current_limit(bus(), 500);
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, false);
    });
    EXPECT_TRUE(configured);
    // These values come from the first, successful pass; the later writes were not acknowledged
    // and changed nothing.
    EXPECT_EQ(board_bq25798_host_get_register(0x28), 0xFE);
    EXPECT_EQ(board_bq25798_host_get_register(0x2E), 0x80);
    // The mask picks bits 7, 5 and 1; 0xA0 means the first two are set and the last is clear.
    EXPECT_EQ(board_bq25798_host_get_register(0x14) & 0xA2, 0xA0);  // EN_IBAT, SFET_PRESENT, no EN_EXTILIM
    EXPECT_EQ(board_bq25798_host_get_register(0x10) & 0x07, 0);     // watchdog off
    EXPECT_FALSE(refused);
    EXPECT_FALSE(limit);
    EXPECT_TRUE(logged("Config of register 0x10 (watchdog) failed"));
    EXPECT_TRUE(logged("Config of register 0x06 (input current limit) failed"));
}

TEST_F(Charger, ChargingFollowsTheEnableBit) {
    bool off = true, on = false;
    Bq25798ChargerStatus status{};
    with_bus([&] {
        bq25798_charge_enable(bus(), false);
        off = bq25798_is_charge_enabled(bus());
        bq25798_charge_enable(bus(), true);
        on = bq25798_is_charge_enabled(bus());
        // Read while charging is enabled. The supply and battery it reports are those the
        // fixture's power reset left in place.
        bq25798_get_charger_status(bus(), &status);
    });
    EXPECT_FALSE(off);
    EXPECT_TRUE(on);
    EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(status.vbus_stat, Bq25798ChargerStatusVbusStatSdp);
    EXPECT_TRUE(status.vbus_present);
    EXPECT_TRUE(status.vbat_present_stat);
}

TEST_F(Charger, InterruptFlagsClearWhenRead) {
    uint32_t first = 0, second = 1, unplugged = 0;
    with_bus([&] {
        bq25798_get_charger_irq_flags(bus(), &first);
        // Nothing has happened since the first read, so any flag still up would mean that reading
        // did not clear it. The variable starts at 1 so that the 0 must be written.
        bq25798_get_charger_irq_flags(bus(), &second);
        board_power_host_set_usb(false, 0, 0, BoardUsbPortSdp);
        bq25798_get_charger_irq_flags(bus(), &unplugged);
    });
    EXPECT_TRUE(first & Bq25798ChargerFlagVbusPresent);
    EXPECT_EQ(second, 0u);
    // The flag marks a change of the supply, not its presence: it comes up on unplugging as well.
    EXPECT_TRUE(unplugged & Bq25798ChargerFlagVbusPresent);
    EXPECT_TRUE(unplugged & Bq25798ChargerFlagChargeStatus);
}

// A die temperature and the register value it must appear as, in steps of half a degree.
struct DieCase {
    const char* name;
    float celsius;
    uint16_t raw;
};

class ChargerDie : public Charger, public testing::WithParamInterface<DieCase> {};

TEST_P(ChargerDie, ReadsTheAdc) {
    const DieCase& c = GetParam();
    board_power_host_set_battery(true, 3850, -120);
    board_power_host_set_usb(true, 5100, 450, BoardUsbPortDcp);
    board_power_host_set_temperatures(48.828f, c.celsius);
    Bq25798AdcValues values{};
    bool ok = false;
    with_bus([&] {
        // The converter is switched on before its values are asked for.
        bq25798_adc_enable(bus(), true);
        ok = bq25798_get_adc_values(bus(), &values);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(reg16(0x41), c.raw);
    // Compared almost exactly, since multiples of half a degree have no rounding error in a float.
    EXPECT_FLOAT_EQ(values.temp_charger, c.celsius);
    EXPECT_EQ(values.bat_v, 3850);
    // A negative current must keep its sign on the way through the register.
    EXPECT_EQ(values.bat_i, -120);
    EXPECT_EQ(values.usb_v, 5100);
    EXPECT_EQ(values.usb_i, 450);
    EXPECT_NEAR(values.temp_bat_pct, 48.828f, 0.1f);
}

// 40 / 0.5 = 80 = 0x0050; -5 / 0.5 = -10, which is 0xFFF6 as a 16-bit two's complement number.
INSTANTIATE_TEST_SUITE_P(Cases, ChargerDie,
                         testing::Values(DieCase{"BelowZero", -5.0f, 0xFFF6}, DieCase{"Warm", 40.0f, 0x0050}),
                         [](const testing::TestParamInfo<DieCase>& info) { return info.param.name; });

// The two calls treat their output differently on failure: the interrupt flags are set to 0, so a
// caller sees no stale events, while the ADC values are left as they were.
TEST_F(Charger, ReadFailuresLeaveZeroFlags) {
    uint32_t flags = 5;
    Bq25798AdcValues values{};
    values.bat_v = 1234;
    bool adc = true;
    with_bus([&] {
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, true);
        EXPECT_FALSE(bq25798_get_charger_irq_flags(bus(), &flags));
        adc = bq25798_get_adc_values(bus(), &values);
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, false);
    });
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(adc);
    EXPECT_EQ(values.bat_v, 1234);
}

// A charger whose register reads fail (the read start is not acknowledged) while writes go through.
Recorder g_unreadable;

// Stands in for the charger at its address. Writes are acknowledged and recorded, so a register
// write made after the failed read would show up.
constexpr ChipI2cHostDevice kUnreadableCharger = {
    [](void*, bool read) { return !read; },
    [](void*, uint8_t byte) {
        g_unreadable.written.push_back(byte);
        return true;
    },
    [](void*) { return uint8_t{0}; },
    [](void*) {},
};

TEST_F(Charger, PowerSwitchReportsItsResultAndWritesNothingUnread) {
    bool idle = false, unread = true, absent = true;
    with_bus([&] {
        board_bq25798_host_set_register(0x11, 0xF8);
        idle = bq25798_power_switch(bus(), Bq25798PowerIdle);
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, true);
        // Power-off is survivable here because nothing is acknowledged; had the write reached the
        // charger model, it would have ended the process.
        absent = bq25798_power_switch(bus(), Bq25798PowerOff);
        chip_i2c_host_set_nack(BOARD_BQ25798_ADDRESS, false);
        g_unreadable = Recorder{};
        chip_i2c_host_attach(BOARD_BQ25798_ADDRESS, &kUnreadableCharger, nullptr);
        unread = bq25798_power_switch(bus(), Bq25798PowerOff);
        // Puts the ordinary charger model back at the address.
        board_bq25798_host_attach();
    });
    EXPECT_TRUE(idle);
    EXPECT_FALSE(absent);
    EXPECT_FALSE(unread);
    // Only the register address of the failed read went out: no value built from nothing.
    EXPECT_EQ(g_unreadable.written, std::vector<uint8_t>{0x11});
}

using ChargerDeath = Charger;

// From 0xFF to the reported 0xfd just bit 1 falls: the switch changes its own field and writes the
// register's other bits back as read.
TEST_F(ChargerDeath, ShipModeSwitchesTheDeviceOff) {
    EXPECT_EXIT(with_bus([] {
                    board_bq25798_host_set_register(0x11, 0xFF);
                    bq25798_power_switch(bus(), Bq25798PowerOff);
                }),
                testing::ExitedWithCode(BoardHostExitPowerOff), "REG11 0xfd");
}

TEST_F(ChargerDeath, OutOfRangeRequestsCrash) {
    // One 10 mV step above the 4200 that is accepted further up.
    EXPECT_EXIT(with_bus([] { bq25798_set_charge_voltage_limit(bus(), 4210); }), testing::ExitedWithCode(10),
                "kelo_check failed");
    EXPECT_EXIT(with_bus([] { bq25798_set_input_current_limit(bus(), 3310); }), testing::ExitedWithCode(10),
                "kelo_check failed");
    EXPECT_EXIT(with_bus([] { bq25798_power_switch(bus(), static_cast<Bq25798PowerSwitch>(4)); }),
                testing::ExitedWithCode(10), "kelo_check failed");
    // A null bus handle is stopped by an assertion, told apart from the checks above by its
    // message, as the exit code is the same.
    EXPECT_EXIT(with_bus([] { bq25798_set_cfg(nullptr); }), testing::ExitedWithCode(10), "kelo_assert failed");
}

}  // namespace
