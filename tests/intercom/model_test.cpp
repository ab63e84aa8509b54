// The co-processor model sees only what the driver puts on the pins: each driver mistake below keeps
// the link from working, the way it would against the real co-processor.
#include <board_fixture.h>
#include <coproc_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_power.h>
#include <kelo_hal_serial.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>

#include <string>

namespace {

struct Mistake {
    const char* name;
    uint32_t baud;
    KeloHalSerialHwFlowControl flow;
    KeloHalSerialConfigParity parity;
    bool echo;    // the handshake characters come back
    bool frames;  // the model's frames follow
    bool noise;   // the model heard bytes it cannot read
};

class CoprocModel : public testing::TestWithParam<Mistake> {};

// Drives the line by hand: reset pulse, presence, the eight characters, then waits for what follows.
TEST_P(CoprocModel, AnswersOnlyWhatTheDriverReallyPutsOnTheLine) {
    const Mistake m = GetParam();
    board_fixture::run([m] {
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        coproc::attach(coproc::Config{});
        KeloHalSerialHandle* serial = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart1);
        ASSERT_NE(serial, nullptr);
        kelo_hal_serial_init(serial, m.baud);
        kelo_hal_serial_set_config(serial, KeloHalSerialConfigDataBits8, m.parity, KeloHalSerialConfigStopBits_1);
        kelo_hal_serial_set_hw_flow_control(serial, m.flow);
        kelo_hal_power_reset_917(false);
        kelo_delay_ms(100);
        EXPECT_FALSE(kelo_hal_serial_get_pin_state(serial, KeloHalSerialPinCts)) << "CTS low: present";

        std::string echo;
        for (char c : std::string("0123abcd")) {
            kelo_hal_serial_tx(serial, reinterpret_cast<const uint8_t*>(&c), 1, 100);
            kelo_hal_serial_tx_wait_complete(serial, 100);
            kelo_delay_ms(1);
            if (kelo_hal_serial_rx_available(serial)) echo += static_cast<char>(kelo_hal_serial_rx(serial));
        }
        EXPECT_EQ(echo == "0123abcd", m.echo) << echo;

        // The model's first frame after the handshake: a ChannelReady, 0B 02 00 00 00, if it may send.
        kelo_delay_ms(5);
        std::string head;
        while (kelo_hal_serial_rx_available(serial) && head.size() < 5)
            head += static_cast<char>(kelo_hal_serial_rx(serial));
        EXPECT_EQ(head == std::string("\x0B\x02\x00\x00\x00", 5), m.frames) << head.size();
        EXPECT_EQ(coproc::counters().noise_bytes > 0, m.noise);
    });
}

INSTANTIATE_TEST_SUITE_P(
    DriverMistakes, CoprocModel,
    testing::Values(Mistake{"Correct", 11250000, KeloHalSerialHwFlowControlRtsCts, KeloHalSerialConfigParityNone, true,
                            true, false},
                    Mistake{"WrongRate", 115200, KeloHalSerialHwFlowControlRtsCts, KeloHalSerialConfigParityNone, false,
                            false, true},
                    Mistake{"Parity", 11250000, KeloHalSerialHwFlowControlRtsCts, KeloHalSerialConfigParityEven, false,
                            false, true},
                    // Without RTS flow control the RTS pin is not driven: the model holds even its echo.
                    Mistake{"NoRts", 11250000, KeloHalSerialHwFlowControlCts, KeloHalSerialConfigParityNone, false,
                            false, false}),
    [](const testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });

}  // namespace
