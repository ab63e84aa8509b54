// DMA channel allocation, pins and external interrupts.
#include <kelo_hal_dma.h>
#include <kelo_hal_gpio.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_resources.h>

#include "hal_fixture.h"

#include <random>

namespace {

using hal_test::boot_early;

// Exercises DMA channel allocation, pin setup and pin interrupts on the modelled chip. Each case
// starts from boot_early, calls the HAL and then reads the modelled registers or drives pins from
// outside. Misuse runs in a child process and has to end with the halt status and the expected
// message. One test bypasses the HAL and compares the model's pin levels with rules written out in
// the test, which the HAL tests that read pins depend on.
constexpr int kHalt = RtosHostExitHalt;

TEST(Dma, ChannelsAreHandedOutFromElevenDownAndRunOutAfterTwelve) {
    boot_early();
    // Not a valid channel number, so the first comparison shows that the call really wrote its
    // result.
    uint32_t channel = 99;
    // The counter is unsigned and would wrap below 0, so the loop leaves from the middle after
    // checking channel 0.
    for(uint32_t expected = 11;; expected--) {
        ASSERT_TRUE(kelo_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(channel, expected);
        // The interrupt ids follow the channel numbers without gaps, so channel 11 is the first id
        // plus 11.
        EXPECT_EQ(kelo_hal_dma_get_gpdma_interrupt_id(channel), KeloHalInterruptIdGPDMA1Channel0 + expected);
        if(expected == 0) break;
    }
    // All twelve channels are taken, and running out is reported as false instead of crashing.
    EXPECT_FALSE(kelo_hal_dma_allocate_gpdma_channel(&channel));
    kelo_hal_dma_free_gpdma_channel(11);
    ASSERT_TRUE(kelo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 11u);
}

TEST(Dma, InterruptIdOfAFreeOrUnknownChannelCrashes) {
    // Channel 3 exists but nobody has allocated it; 16 is out of range and fails with a message of
    // its own.
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_dma_get_gpdma_interrupt_id(3);
        },
        testing::ExitedWithCode(kHalt), "GPDMA channel is not allocated");
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_dma_get_gpdma_interrupt_id(16);
        },
        testing::ExitedWithCode(kHalt), "Invalid GPDMA channel");
}

// MODER holds two bits per pin, so pin 6 is found at bit 12.
uint32_t pin_mode(const GpioPin& pin) {
    return (pin.port->MODER >> (2 * kelo_hal_gpio_get_pin_num(&pin))) & 3u;
}

TEST(Gpio, ConfigurationWritesModePullSpeedAndAlternateFunction) {
    boot_early();
    kelo_hal_gpio_init_ex(&gpio_usart1_tx, GpioModeAltFunctionOpenDrain, GpioPullUp, GpioSpeedHigh, GpioAltFn7);
    EXPECT_EQ(pin_mode(gpio_usart1_tx), CHIP_GPIO_MODE_ALTERNATE);
    // The pin is PB6. AFR[0] holds four bits for each of pins 0 to 7, which puts pin 6 at bit 24.
    EXPECT_EQ((CHIP_GPIOB->AFR[0] >> 24) & 0xFu, 7u);
    EXPECT_TRUE(CHIP_GPIOB->OTYPER & (1u << 6));
    // The pull is also written to the power controller, where index 1 stands for port B.
    EXPECT_TRUE(chip_pwr.PUCR[1] & (1u << 6));
    EXPECT_EQ((CHIP_GPIOB->OSPEEDR >> 12) & 3u, 2u);

    kelo_hal_gpio_init(&gpio_usart1_tx, GpioModeOutputPushPull, GpioPullDown, static_cast<GpioSpeed>(7));
    EXPECT_EQ((CHIP_GPIOB->OSPEEDR >> 12) & 3u, 2u); // an unknown speed leaves the speed alone
    // Changing the direction has to clear the old pull-up bit as well as set the pull-down one.
    EXPECT_FALSE(chip_pwr.PUCR[1] & (1u << 6));
    EXPECT_TRUE(chip_pwr.PDCR[1] & (1u << 6));
    // The pin is push-pull by now, so its level follows the written value both ways.
    kelo_hal_gpio_write(&gpio_usart1_tx, true);
    EXPECT_TRUE(kelo_hal_gpio_read(&gpio_usart1_tx));
    kelo_hal_gpio_write(&gpio_usart1_tx, false);
    EXPECT_FALSE(kelo_hal_gpio_read(&gpio_usart1_tx));
}

TEST(Gpio, BadPinsAndPulls) {
    // A pin has to name exactly one bit; 0x0003 names two.
    static const GpioPin two_bits = {CHIP_GPIOA, 0x0003};
    static const GpioPin no_port = {nullptr, 0x0001};
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_gpio_init_simple(&two_bits, GpioModeInput);
        },
        testing::ExitedWithCode(kHalt), "Invalid argument");
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_gpio_init_simple(&no_port, GpioModeInput);
        },
        testing::ExitedWithCode(kHalt), "Invalid argument");
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_gpio_init(&gpio_audio_en, GpioModeInput, static_cast<GpioPull>(3), GpioSpeedLow);
        },
        testing::ExitedWithCode(kHalt), "Incorrect GpioPull");
    // This init takes no alternate function number, so it refuses the alternate modes; those go
    // through kelo_hal_gpio_init_ex.
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_gpio_init(&gpio_audio_en, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow);
        },
        testing::ExitedWithCode(kHalt), "kelo_check failed");
}

// A pin's level by the rules one at a time, against the model's levels of random configurations:
// outputs (push-pull, open drain let go or pulling low), alternate functions, inputs and analog pins,
// with and without a level from outside, floating or pulled.
TEST(Gpio, LevelsFollowModeOutputTypeOutsideDriveAndPull) {
    boot_early();
    // The fixed seed repeats the same configurations on every run, so a reported round can be
    // reproduced.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; round++) {
        // Clears the outside levels of the round before, which would otherwise still drive pins of
        // this one.
        chip_host_reset_models();
        const uint32_t port = rng() % CHIP_GPIO_PORT_COUNT;
        ChipGpio* gpio = &chip_gpio[port];
        // MODER and PUPDR use all 32 bits, two per pin, while the output registers use one bit per
        // pin and are cut to 16. A random pull may also be 3, which counts as no pull-up below.
        const uint32_t moder = rng(), pupdr = rng(), otyper = rng() & 0xFFFFu, odr = rng() & 0xFFFFu;
        const uint32_t driven = rng() & 0xFFFFu, outside = rng() & 0xFFFFu;
        chip_reg_write(&gpio->MODER, moder);
        chip_reg_write(&gpio->PUPDR, pupdr);
        chip_reg_write(&gpio->OTYPER, otyper);
        chip_reg_write(&gpio->ODR, odr);
        for (uint32_t pin = 0; pin < 16; pin++) {
            if (driven & (1u << pin)) chip_gpio_host_set_input(port, pin, outside & (1u << pin));
        }
        const uint32_t levels = chip_reg_read(&gpio->IDR);
        for (uint32_t pin = 0; pin < 16; pin++) {
            const uint32_t mode = (moder >> (2 * pin)) & 3u;
            const bool out = odr & (1u << pin), drv = driven & (1u << pin);
            // An open-drain output can only pull low. With a 1 in ODR it lets go, and the pin's
            // level is decided elsewhere.
            const bool let_go = mode == CHIP_GPIO_MODE_OUTPUT && (otyper & (1u << pin)) && out;
            bool high;
            // These pins show their ODR bit. An output that has not let go ignores an outside
            // level, while an alternate pin shows ODR only as long as nothing drives it from
            // outside.
            if ((mode == CHIP_GPIO_MODE_OUTPUT && !let_go) || (mode == CHIP_GPIO_MODE_ALTERNATE && !drv)) {
                high = out;
            } else if (let_go && !drv) {
                // A released open-drain pin that nobody drives reads high whatever its pull, even
                // with a pull-down.
                high = true;
            } else if (drv) {
                high = outside & (1u << pin);
            } else {
                // What remains are undriven input and analog pins: only a pull-up makes them high,
                // and a floating one reads low.
                high = ((pupdr >> (2 * pin)) & 3u) == CHIP_GPIO_PULL_UP;
            }
            ASSERT_EQ(((levels >> pin) & 1u) != 0, high) << "round " << round << " port " << port << " pin " << pin;
        }
    }
}

TEST(Exti, OneOwnerPerLine) {
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_gpio_add_int_callback(
                &gpio_bq25798_irq, [](void*) {}, nullptr); // PC6
            kelo_hal_gpio_add_int_callback(
                &gpio_back_display_cs, [](void*) {}, nullptr); // PA6
        },
        testing::ExitedWithCode(kHalt), "kelo_check failed");
}

TEST(Exti, TriggersAddUpAndALeavingPinReleasesItsLine) {
    boot_early();
    kelo_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeInterruptRise);
    // The second setup adds the falling edge and must keep the rising one from the first.
    kelo_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeInterruptFall);
    EXPECT_TRUE(chip_exti.RTSR1 & (1u << 6));
    EXPECT_TRUE(chip_exti.FTSR1 & (1u << 6));
    kelo_hal_gpio_add_int_callback(
        &gpio_bq25798_irq, [](void*) {}, nullptr);
    // Leaving interrupt mode has to clear the mask and both triggers, or the line would keep
    // firing for a pin that no longer uses it.
    kelo_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeAnalog);
    EXPECT_FALSE(chip_exti.IMR1 & (1u << 6));
    EXPECT_FALSE(chip_exti.RTSR1 & (1u << 6));
    EXPECT_FALSE(chip_exti.FTSR1 & (1u << 6));
}

int g_calls = 0;

TEST(Exti, EdgesCallTheCallbackAndAnEdgeDuringTheCallbackIsKept) {
    boot_early();
    hal_test::run_in_thread([] {
        kelo_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeInterruptRise); // PC6
        kelo_hal_gpio_add_int_callback(
            &gpio_bq25798_irq,
            [](void*) {
                // Only the first call makes another edge. Without this guard every call would
                // cause the next one and the chain would never end.
                if(++g_calls == 1) {
                    // The next rising edge arrives while the first one is being handled.
                    chip_gpio_host_set_input(2, 6, false);
                    // The pin is already high, so it has to drop first; setting it high again
                    // would not be an edge.
                    chip_gpio_host_set_input(2, 6, true);
                }
            },
            nullptr);
        chip_gpio_host_set_input(2, 6, true);
        (void)chip_reg_read(&CHIP_GPIOC->IDR); // a delivery point
        // One edge came from the test and one from inside the first callback, and neither may be
        // lost or merged.
        EXPECT_EQ(g_calls, 2);

        kelo_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        chip_gpio_host_set_input(2, 6, false);
        chip_gpio_host_set_input(2, 6, true);
        (void)chip_reg_read(&CHIP_GPIOC->IDR);
        EXPECT_EQ(g_calls, 2);
        // Unmasking delivers the waiting edge by itself, with no further change on the pin.
        kelo_hal_gpio_enable_int_callback(&gpio_bq25798_irq);
        EXPECT_EQ(g_calls, 3); // the edge seen while masked stays pending until the line is unmasked
    });
}

} // namespace
