// Driver mistakes the chip and board models must catch: each row puts one wrong bit in place of what
// the hardware layer sets up and names what goes wrong on the device, and the test sees it go wrong.
#include <board_card_host.h>
#include <board_ssd1320_host.h>
#include <chip.h>
#include <chip_i2c_host.h>
#include <gmock/gmock.h>
#include <kelo_hal_clock.h>
#include <kelo_hal_i2c.h>
#include <kelo_hal_resources.h>
#include <kelo_hal_sd.h>
#include <kelo_hal_spi.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "board_fixture.h"

namespace {

constexpr uint32_t kPortA = 0, kPortB = 1, kPortC = 2;

void set_alternate_function(uint32_t port, uint32_t pin, uint32_t function) {
    chip_reg_modify(&chip_gpio[port].AFR[pin / 8], 0xFu << (4 * (pin % 8)), function << (4 * (pin % 8)));
}

/* ---- a register block without its bus clock ---- */

struct ClockCase {
    const char* name;
    volatile uint32_t* enable;
    volatile uint32_t* reset;
    uint32_t bit;
    volatile uint32_t* reg;
    uint32_t value;
};

TEST(BusClockOff, RegistersIgnoreWritesAndReadZero) {
    const ClockCase cases[] = {
        {"SPI1", &chip_rcc.APB2ENR, &chip_rcc.APB2RSTR, CHIP_RCC_APB2_SPI1, &chip_spi1.CFG1, 0x7u},
        {"I2C1", &chip_rcc.APB1ENR1, &chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_I2C1, &chip_i2c1.TIMINGR, 0x10B17DB5u},
        {"USART1", &chip_rcc.APB2ENR, &chip_rcc.APB2RSTR, CHIP_RCC_APB2_USART1, &chip_usart[0].BRR, 0x2B6u},
        {"USART6", &chip_rcc.APB1ENR1, &chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_USART6, &chip_usart[5].BRR, 0x2B6u},
        {"SDMMC1", &chip_rcc.AHB2ENR1, &chip_rcc.AHB2RSTR1, CHIP_RCC_AHB2_1_SDMMC1, &chip_sdmmc1.ARGR, 0x1234u},
        {"SAI1", &chip_rcc.APB2ENR, &chip_rcc.APB2RSTR, CHIP_RCC_APB2_SAI1, &chip_sai1.A.SLOTR, 0x0103u},
        {"GPDMA1", &chip_rcc.AHB1ENR, &chip_rcc.AHB1RSTR, CHIP_RCC_AHB1_GPDMA1, &chip_gpdma1.CH[3].CBR1, 0x40u},
    };
    board_fixture::run([&] {
        for(const ClockCase& c : cases) {
            SCOPED_TRACE(c.name);
            chip_reg_clear_bits(c.enable, c.bit);
            chip_reg_clear_bits(c.reset, c.bit);
            chip_reg_write(c.reg, c.value);
            EXPECT_EQ(chip_reg_read(c.reg), 0u) << "written without the clock";
            chip_reg_set_bits(c.enable, c.bit);
            EXPECT_EQ(chip_reg_read(c.reg), 0u) << "the lost write appeared";
            chip_reg_write(c.reg, c.value);
            EXPECT_EQ(chip_reg_read(c.reg), c.value) << "clocked";
            chip_reg_set_bits(c.reset, c.bit);
            EXPECT_EQ(chip_reg_read(c.reg), 0u) << "read while held in reset";
            chip_reg_clear_bits(c.reset, c.bit);
            chip_reg_clear_bits(c.enable, c.bit);
            EXPECT_EQ(chip_reg_read(c.reg), 0u) << "read without the clock";
        }
    });
}

/* ---- the back OLED on SPI1 ---- */

struct Mistake {
    const char* name;
    std::function<void()> apply;        // after the driver has set the bus up
    bool transfer_fails;                // the driver's call times out
    std::function<void()> undo = [] {}; // before the driver puts the bus away (it checks what it set)
};

// Runs body on a fresh panel with the back display's bus taken by the driver, and returns the bytes the
// panel received (at most room).
std::vector<uint8_t> on_back_display_bus(size_t room, const std::function<void(KeloHalSpiBusHandle*)>& body) {
    std::vector<uint8_t> seen(room);
    board_ssd1320_host_attach();
    board_fixture::run([&] {
        kelo_hal_spi_config_init_early();
        KeloHalSpiBusHandle* handle = &kelo_hal_spi_bus_handle_back_display;
        board_ssd1320_host_clear_commands();
        kelo_hal_spi_acquire(handle);
        body(handle);
        kelo_hal_spi_release(handle);
        seen.resize(board_ssd1320_host_commands(seen.data(), seen.size(), nullptr));
        kelo_hal_spi_bus_handle_deinit(handle);
        kelo_hal_spi_bus_deinit(&kelo_hal_spi_bus_1);
    });
    board_ssd1320_host_detach();
    return seen;
}

TEST(DriverMistakes, TheOledSeesOnlyARightlySetUpBus) {
    const Mistake cases[] = {
        {"no mistake", [] {}, false},
        {"SPI1 clock never enabled", [] { chip_reg_clear_bits(&chip_rcc.APB2ENR, CHIP_RCC_APB2_SPI1); }, true,
         [] { chip_reg_set_bits(&chip_rcc.APB2ENR, CHIP_RCC_APB2_SPI1); }},
        {"mode 0 instead of 3", [] { chip_reg_clear_bits(&chip_spi1.CFG2, CHIP_SPI_CFG2_CPOL | CHIP_SPI_CFG2_CPHA); },
         false},
        {"clock pin on the wrong alternate function", [] { set_alternate_function(kPortA, 5, 6); }, false},
        {"data pin left a plain output",
         [] { chip_reg_modify(&chip_gpio[kPortA].MODER, 3u << 14, CHIP_GPIO_MODE_OUTPUT << 14); }, false},
    };
    // Commands the panel knows, with their parameters: it records what it receives.
    const std::vector<uint8_t> sent = {0x81, 0x5A, 0xA8, 0x9F, 0xD3, 0x10};
    for(const Mistake& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::vector<uint8_t> seen = on_back_display_bus(64, [&](KeloHalSpiBusHandle* handle) {
            c.apply();
            kelo_hal_gpio_write(&gpio_back_display_dc, false);
            ok = kelo_hal_spi_bus_tx(handle, sent.data(), sent.size(), 5);
            c.undo();
        });
        EXPECT_EQ(ok, !c.transfer_fails);
        if(*c.name == 'n') {
            EXPECT_EQ(seen, sent);
        } else {
            EXPECT_NE(seen, sent) << "the panel took the bytes of a wrongly set-up bus";
        }
    }
}

// The driver's byte loop runs without the chip lock; a change between two bytes still cuts the stream
// exactly there, and a look from the firmware's side sees every byte sent so far.
TEST(DriverMistakes, AMistakeBetweenTwoBytesCutsTheStreamThere) {
    const Mistake cases[] = {
        {"no mistake", [] {}, false},
        {"chip select raised", [] { kelo_hal_gpio_write(&gpio_back_display_cs, true); }, false},
        {"data pin left a plain output",
         [] { chip_reg_modify(&chip_gpio[kPortA].MODER, 3u << 14, CHIP_GPIO_MODE_OUTPUT << 14); }, false},
        {"clock pin on the wrong alternate function", [] { set_alternate_function(kPortA, 5, 6); }, false},
        {"controller disabled", [] { chip_reg_clear_bits(&chip_spi1.CR1, CHIP_SPI_CR1_SPE); }, false},
    };
    std::vector<uint8_t> sent(700); // more than the queue holds
    for(size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7 + 3);
    const size_t cut = 517;
    for(const Mistake& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> at_cut(1024);
        const std::vector<uint8_t> seen = on_back_display_bus(1024, [&](KeloHalSpiBusHandle*) {
            kelo_hal_gpio_write(&gpio_back_display_dc, false);
            for(size_t i = 0; i < sent.size(); i++) {
                if(i == cut) {
                    at_cut.resize(board_ssd1320_host_commands(at_cut.data(), at_cut.size(), nullptr));
                    c.apply();
                }
                for(int polls = 0; !(chip_reg_read(&chip_spi1.SR) & CHIP_SPI_SR_TXP) && polls < 100; polls++) {
                }
                chip_reg_write(&chip_spi1.TXDR, sent[i]);
            }
        });
        const std::vector<uint8_t> before(sent.begin(), sent.begin() + cut);
        EXPECT_EQ(at_cut, before);
        EXPECT_EQ(seen, *c.name == 'n' ? sent : before);
    }
}

// A polled byte takes its time on the wire at the prescaler it was sent with (the driver's look at its
// time-out clock one spin step more); a prescaler changed between two bytes times the rest at the new
// rate, as the panel still gets every byte.
TEST(PolledBytes, EachTakesItsTimeOnTheWireAtTheRateItWasSentWith) {
    std::vector<uint8_t> sent(600); // more than the queue holds, twice
    for(size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 5 + 1);
    std::vector<uint64_t> took;
    std::vector<uint64_t> byte_ns;
    const std::vector<uint8_t> seen = on_back_display_bus(4 * sent.size() + 16, [&](KeloHalSpiBusHandle* handle) {
        kelo_hal_gpio_write(&gpio_back_display_dc, false);
        for(uint32_t step = 0; step < 2; step++) {
            uint32_t divider = 2u << chip_field_get(chip_reg_read(&chip_spi1.CFG1), CHIP_SPI_CFG1_MBR);
            byte_ns.push_back(8000000000ull / (SystemCoreClock / divider));
            uint64_t start = rtos_host_time_ns();
            for(uint8_t byte : sent) {
                while(!(chip_reg_read(&chip_spi1.SR) & CHIP_SPI_SR_TXP)) {
                }
                chip_reg_write(&chip_spi1.TXDR, byte);
            }
            took.push_back(rtos_host_time_ns() - start);
            start = rtos_host_time_ns();
            EXPECT_TRUE(kelo_hal_spi_bus_tx(handle, sent.data(), sent.size(), 5));
            took.push_back(rtos_host_time_ns() - start);
            // The prescaler changes between two bytes (the driver's own setting of it is for an idle bus).
            chip_reg_modify(&chip_spi1.CFG1, CHIP_SPI_CFG1_MBR, chip_field_make(CHIP_SPI_CFG1_MBR, 3));
        }
    });
    ASSERT_EQ(byte_ns.size(), 2u);
    EXPECT_NE(byte_ns[0], byte_ns[1]);
    // The driver's transfer takes what the bare loop takes: its time-outs start only when it waits.
    const uint64_t bytes = sent.size();
    EXPECT_EQ(took, (std::vector<uint64_t>{bytes * byte_ns[0], bytes * byte_ns[0], bytes * byte_ns[1],
                                           bytes * byte_ns[1]}));
    EXPECT_EQ(seen.size(), 4 * bytes) << "the panel missed bytes";
}

// Alarms due while a byte is on the wire run in that byte's time, and the transfer goes on as if they
// had not been there: every byte reaches the panel in order and the whole takes the bytes' time. The
// bytes around a due moment leave the driver's quick path for the model's, at random places.
TEST(PolledBytes, AlarmsDueInTheMiddleOfABytesTimeRunThere) {
    std::vector<uint8_t> sent(3000);
    for(size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 11 + 5);
    struct Due {
        uint64_t at = 0, ran = 0;
    };
    std::vector<Due> dues(40);
    uint64_t byte = 0, took = 0;
    const std::vector<uint8_t> seen = on_back_display_bus(sent.size() + 16, [&](KeloHalSpiBusHandle* handle) {
        kelo_hal_gpio_write(&gpio_back_display_dc, false);
        uint32_t divider = 2u << chip_field_get(chip_reg_read(&chip_spi1.CFG1), CHIP_SPI_CFG1_MBR);
        byte = 8000000000ull / (SystemCoreClock / divider);
        const uint64_t start = rtos_host_time_ns();
        uint32_t seed = 12345;
        for(Due& d : dues) {
            seed = seed * 1103515245u + 12345u;
            // Anywhere in the transfer, mostly between two bytes' ends.
            d.at = start + 16 + (seed >> 8) % (sent.size() * byte - 32);
            rtos_host_alarm_add(d.at, [](void* due) { static_cast<Due*>(due)->ran = rtos_host_time_ns(); }, &d);
        }
        EXPECT_TRUE(kelo_hal_spi_bus_tx(handle, sent.data(), sent.size(), 5));
        took = rtos_host_time_ns() - start;
    });
    EXPECT_EQ(seen, sent);
    EXPECT_EQ(took, sent.size() * byte);
    for(const Due& d : dues) {
        EXPECT_GE(d.ran, d.at);
        EXPECT_LT(d.ran, d.at + byte) << "an alarm waited past the byte it fell in";
    }
}

/* ---- the I2C bus ---- */

int g_i2c_starts = 0;
constexpr ChipI2cHostDevice kListener = {
    [](void*, bool) {
        g_i2c_starts++;
        return true;
    },
    [](void*, uint8_t) { return true; },
    [](void*) -> uint8_t { return 0; },
    [](void*) {},
};
constexpr uint8_t kListenerAddress = 0xA0;

TEST(DriverMistakes, AnI2cDeviceAnswersOnlyOnTheBusPins) {
    const Mistake cases[] = {
        {"no mistake", [] {}, false},
        {"clock pin on the wrong alternate function", [] { set_alternate_function(kPortB, 8, 5); }, true},
        {"data pin on the wrong alternate function", [] { set_alternate_function(kPortB, 9, 7); }, true},
        {"I2C1 clock switched off", [] { chip_reg_clear_bits(&chip_rcc.APB1ENR1, CHIP_RCC_APB1_1_I2C1); }, true,
         [] { chip_reg_set_bits(&chip_rcc.APB1ENR1, CHIP_RCC_APB1_1_I2C1); }},
    };
    for(const Mistake& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        g_i2c_starts = 0;
        chip_i2c_host_attach(kListenerAddress >> 1, &kListener, nullptr);
        board_fixture::run([&] {
            kelo_hal_i2c_init_early();
            const uint8_t byte = 0x42;
            kelo_hal_i2c_acquire(&kelo_hal_i2c_handle_1);
            c.apply();
            ok = kelo_hal_i2c_tx(&kelo_hal_i2c_handle_1, kListenerAddress, &byte, 1, 5);
            c.undo();
            kelo_hal_i2c_release(&kelo_hal_i2c_handle_1);
            kelo_hal_i2c_deinit_early();
        });
        chip_i2c_host_attach(kListenerAddress >> 1, nullptr, nullptr);
        EXPECT_EQ(ok, !c.transfer_fails);
        EXPECT_EQ(g_i2c_starts, c.transfer_fails ? 0 : 1);
    }
}

/* ---- the memory card ---- */

class CardMistakes : public testing::Test {
protected:
    void SetUp() override {
        dir_ = board_fixture::fresh_state_dir();
        BoardCardOptions options = board_card_host_default_options();
        ASSERT_TRUE(board_card_host_open(dir_.c_str(), &options));
    }
    void TearDown() override {
        board_card_host_close();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(CardMistakes, TheCardAnswersOnlyOnItsPins) {
    const Mistake cases[] = {
        {"no mistake", [] {}, false},
        {"command pin on the wrong alternate function", [] { set_alternate_function(3, 2, 11); }, true},
        {"clock pin left an input", [] { chip_reg_modify(&chip_gpio[kPortC].MODER, 3u << 24, 0); }, true},
    };
    for(const Mistake& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        board_fixture::run([&] {
            kelo_hal_sdmmc_init(false);
            ASSERT_TRUE(kelo_hal_sdmmc_init_card());
            c.apply();
            std::vector<uint8_t> block(512);
            ok = kelo_hal_sdmmc_read_blocks(block.data(), 0, 1, 50);
        });
        EXPECT_EQ(ok, !c.transfer_fails);
    }
}

// A transfer of two blocks under a single-block read: the card sends one block, the rest never comes.
TEST_F(CardMistakes, ASingleBlockCommandCarriesOneBlock) {
    struct Case {
        uint32_t command;
        uint32_t blocks;
        uint32_t expected_flag;
    };
    const Case cases[] = {
        {17, 1, CHIP_SDMMC_STA_DATAEND},
        {18, 2, CHIP_SDMMC_STA_DATAEND},
        {17, 2, CHIP_SDMMC_STA_DTIMEOUT},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CMD" << c.command << " for " << c.blocks << " blocks");
        uint32_t star = 0;
        board_fixture::run([&] {
            kelo_hal_sdmmc_init(false);
            ASSERT_TRUE(kelo_hal_sdmmc_init_card());
            std::vector<uint8_t> buffer(512 * c.blocks);
            ChipSdmmc* sd = &chip_sdmmc1;
            chip_reg_write(&sd->ICR, 0xFFFFFFFFu);
            chip_reg_write(&sd->DTIMER, 0xFFFFFFFFu);
            chip_reg_write(&sd->DLENR, 512 * c.blocks);
            chip_reg_write(&sd->IDMABASE0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer.data())));
            chip_reg_write(&sd->IDMABASE0_HI, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer.data()) >> 32));
            chip_reg_write(&sd->IDMACTRL, CHIP_SDMMC_IDMACTRL_IDMAEN);
            chip_reg_write(&sd->DCTRL, CHIP_SDMMC_DCTRL_DTDIR | (9u << 4));
            chip_reg_write(&sd->ARGR, 0);
            chip_reg_write(&sd->CMDR, c.command | chip_field_make(CHIP_SDMMC_CMDR_WAITRESP, 1) |
                                          CHIP_SDMMC_CMDR_CMDTRANS | CHIP_SDMMC_CMDR_CPSMEN);
            for(int i = 0; i < 1000; i++) {
                star = chip_reg_read(&sd->STAR);
                if(star & (CHIP_SDMMC_STA_DATAEND | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_DCRCFAIL)) break;
                kelo_delay_ms(1);
            }
            if(c.command == 18) {
                chip_reg_write(&sd->ARGR, 0);
                chip_reg_write(&sd->CMDR, 12 | chip_field_make(CHIP_SDMMC_CMDR_WAITRESP, 1) | CHIP_SDMMC_CMDR_CMDSTOP |
                                              CHIP_SDMMC_CMDR_CPSMEN);
            }
            chip_reg_write(&sd->IDMACTRL, 0);
        });
        EXPECT_TRUE(star & c.expected_flag) << std::hex << star;
    }
}

} // namespace
