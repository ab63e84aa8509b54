// The UCPD1 model does what the block does only when the driver sets it up right: clock, pins,
// dead-battery release, bit rate, line selection, receiver and DMA.
#include <chip.h>
#include <chip_host.h>
#include <chip_ucpd_host.h>
#include <gtest/gtest.h>
#include <rtos_host.h>

#include <cstring>
#include <vector>

namespace {

// What the far end of the line has heard from the block. peer_message fills it, and SetUp replaces
// it so that one test's traffic is not counted in the next.
struct Heard {
    std::vector<std::vector<uint8_t>> messages;
    int hard_resets = 0;
};

Heard g_heard;

// A hard reset is counted and its bytes are not kept. Anything else is stored as a message,
// whatever its ordered set. The bytes are copied, so data has to live only as long as the call.
void peer_message(ChipUcpdHostOrderedSet set, const uint8_t* data, size_t size, void*) {
    if (set == ChipUcpdHostOrderedSetHardReset) {
        g_heard.hard_resets++;
    } else {
        g_heard.messages.emplace_back(data, data + size);
    }
}

const ChipUcpdHostPeer kPeer = {peer_message};

constexpr uint32_t kRxChannel = 10, kTxChannel = 11;

class Ucpd : public testing::Test {
protected:
    // The DMA controller gets its clock here, but UCPD1 does not: the first test needs the block
    // without one, and the others go through sink_on.
    void SetUp() override {
        rtos_host_set_time_mode(RtosHostTimeVirtual);
        chip_host_reset_models();
        g_heard = Heard{};
        chip_ucpd_host_attach(&kPeer, nullptr);
        chip_ucpd_host_set_cc(3, 0);  // a 3 A source on CC1
        chip_reg_write(&CHIP_RCC->AHB1ENR, CHIP_RCC_AHB1_GPDMA1);
        std::memset(rx_, 0, sizeof(rx_));
    }
    void TearDown() override { chip_ucpd_host_attach(nullptr, nullptr); }

    static void clock_on() { chip_reg_write(&CHIP_RCC->APB1ENR2, CHIP_RCC_APB1_2_UCPD1); }
    // Each pin has two mode bits, so pin 15 takes bits 30 and 31, and both bits set mean analog.
    // PA15 carries CC1 and PB15 carries CC2.
    static void pins_analog() {
        chip_reg_set_bits(&CHIP_GPIOA->MODER, 3u << 30);
        chip_reg_set_bits(&CHIP_GPIOB->MODER, 3u << 30);
    }
    // The enable bit is left out so that the caller decides when to set it. The divider field
    // holds the divisor less one: 0 gives the 4 Mbit/s named further down, and 13 divides that by
    // 14, to about 286 kbit/s, near the 300 kbit/s of USB Power Delivery.
    static uint32_t cfg1(uint32_t half_bit_divider) {
        return chip_field_make(CHIP_UCPD_CFG1_PSC_USBPDCLK, 1) |
               chip_field_make(CHIP_UCPD_CFG1_HBITCLKDIV, half_bit_divider) |
               chip_field_make(CHIP_UCPD_CFG1_RXORDSETEN, CHIP_UCPD_RXORDSET_SOP | CHIP_UCPD_RXORDSET_HARD_RESET);
    }
    // The set-up the sink engine makes, with the receiver on CC1.
    static void sink_on(uint32_t half_bit_divider = 13) {
        clock_on();
        pins_analog();
        // The timing goes in before UCPDEN is set, because the block keeps its divider while it is
        // enabled.
        chip_reg_write(&CHIP_UCPD1->CFG1, cfg1(half_bit_divider));
        chip_reg_set_bits(&CHIP_PWR->UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
        chip_reg_set_bits(&CHIP_UCPD1->CFG1, CHIP_UCPD_CFG1_UCPDEN);
        // This writes the whole register, so PHYCCSEL becomes 0, which selects CC1, and a CC1TCDIS
        // left from before is cleared.
        chip_reg_write(&CHIP_UCPD1->CR, CHIP_UCPD_CR_ANAMODE | CHIP_UCPD_CR_CCENABLE | CHIP_UCPD_CR_PHYRXEN);
    }
    // Needs sink_on first, since without the block's clock the RXDMAEN write would be lost. Only
    // the destination address advances: each byte is read from the same RXDR and lands in the next
    // place of rx_.
    void rx_dma() {
        ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kRxChannel];
        chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_DINC);
        chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_UCPD1_RX));
        chip_reg_write_address(&ch->CSAR, reinterpret_cast<uintptr_t>(&CHIP_UCPD1->RXDR));
        chip_reg_write_address(&ch->CDAR, reinterpret_cast<uintptr_t>(rx_));
        // The channel is armed once for 32 bytes, and successive messages share that room.
        chip_reg_write(&ch->CBR1, sizeof(rx_));
        chip_reg_write(&ch->CCR, CHIP_DMA_CCR_EN);
        chip_reg_set_bits(&CHIP_UCPD1->CFG1, CHIP_UCPD_CFG1_RXDMAEN);
    }
    static uint32_t vstate_cc1() {
        return chip_field_get(chip_reg_read(&CHIP_UCPD1->SR), CHIP_UCPD_SR_TYPEC_VSTATE_CC1);
    }

    uint8_t rx_[32];
};

TEST_F(Ucpd, WithoutItsClockTheBlockIgnoresWrites) {
    // The write is dropped rather than held back, so the same value has to be written again once
    // the clock runs.
    chip_reg_write(&CHIP_UCPD1->CFG1, cfg1(13) | CHIP_UCPD_CFG1_UCPDEN);
    EXPECT_EQ(chip_reg_read(&CHIP_UCPD1->CFG1), 0u);
    clock_on();
    chip_reg_write(&CHIP_UCPD1->CFG1, cfg1(13) | CHIP_UCPD_CFG1_UCPDEN);
    EXPECT_EQ(chip_reg_read(&CHIP_UCPD1->CFG1), cfg1(13) | CHIP_UCPD_CFG1_UCPDEN);
    // 20 is asked for and 13 stays.
    chip_reg_write(&CHIP_UCPD1->CFG1, cfg1(20) | CHIP_UCPD_CFG1_UCPDEN);  // timing is fixed while enabled
    EXPECT_EQ(chip_field_get(chip_reg_read(&CHIP_UCPD1->CFG1), CHIP_UCPD_CFG1_HBITCLKDIV), 13u);
}

TEST_F(Ucpd, TheSourceIsSensedOnlyThroughAnalogPinsAfterTheDeadBatteryRelease) {
    sink_on();
    EXPECT_EQ(vstate_cc1(), CHIP_UCPD_VSTATE_3000MA);
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_TYPECEVT1) << "the first measurement";
    chip_reg_clear_bits(&CHIP_GPIOA->MODER, 3u << 30);  // PA15 back to an input
    EXPECT_EQ(vstate_cc1(), 0u);
    pins_analog();
    // The pins are analog again, so the missing release alone must account for the zero reading.
    chip_reg_clear_bits(&CHIP_PWR->UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    EXPECT_EQ(vstate_cc1(), 0u);
    chip_reg_set_bits(&CHIP_PWR->UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    EXPECT_EQ(vstate_cc1(), CHIP_UCPD_VSTATE_3000MA);
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_CC1TCDIS);
    // The flag from the first measurement is still set. Without clearing it, the check below could
    // not tell an old event from a new one.
    chip_reg_write(&CHIP_UCPD1->ICR, CHIP_UCPD_ICR_ALL);
    chip_ucpd_host_set_cc(2, 0);
    EXPECT_FALSE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_TYPECEVT1) << "a disabled detector reports nothing";
    // The level changed while the detector was off, so enabling it has to raise the event and show
    // the new 1.5 A level.
    chip_reg_clear_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_CC1TCDIS);
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_TYPECEVT1);
    EXPECT_EQ(vstate_cc1(), CHIP_UCPD_VSTATE_1500MA);
}

TEST_F(Ucpd, AMessageArrivesThroughTheReceiveDma) {
    sink_on();
    rx_dma();
    const uint8_t message[] = {0xA1, 0x11, 0x2C, 0x91, 0x01, 0x0A};
    chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, message, sizeof(message), true);
    uint32_t sr = chip_reg_read(&CHIP_UCPD1->SR);
    EXPECT_TRUE(sr & CHIP_UCPD_SR_RXORDDET);
    EXPECT_TRUE(sr & CHIP_UCPD_SR_RXMSGEND);
    EXPECT_FALSE(sr & (CHIP_UCPD_SR_RXERR | CHIP_UCPD_SR_RXOVR));
    EXPECT_EQ(chip_reg_read(&CHIP_UCPD1->RX_PAYSZR), sizeof(message));
    EXPECT_EQ(std::vector<uint8_t>(rx_, rx_ + sizeof(message)),
              std::vector<uint8_t>(message, message + sizeof(message)));
    // The first message used 6 of the 32 bytes, so 26 are left and these two cannot fail for lack
    // of room.
    chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, message, 2, false);
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_RXERR) << "a bad CRC";
}

TEST_F(Ucpd, DriverMistakesLeaveMessagesUnheard) {
    const uint8_t message[] = {0xA1, 0x11, 0x2C, 0x91, 0x01, 0x0A};
    // Clears the flags before each try, so that a message end seen here belongs to this message
    // and not to an earlier one.
    auto received = [&] {
        chip_reg_write(&CHIP_UCPD1->ICR, CHIP_UCPD_ICR_ALL);
        chip_ucpd_host_receive(ChipUcpdHostOrderedSetSop, message, sizeof(message), true);
        return (chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_RXMSGEND) != 0;
    };
    sink_on(0);  // 4 Mbit/s: far off the line's rate
    EXPECT_FALSE(received());
    // sink_on would otherwise leave the divider at 0, because the block is still enabled.
    chip_reg_clear_bits(&CHIP_UCPD1->CFG1, CHIP_UCPD_CFG1_UCPDEN);
    sink_on();
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYCCSEL);  // listening on CC2
    EXPECT_FALSE(received());
    // Goes back to CC1 and turns the receiver off in one step, leaving the receiver as the one
    // mistake under test.
    chip_reg_clear_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYCCSEL | CHIP_UCPD_CR_PHYRXEN);
    EXPECT_FALSE(received());
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYRXEN);
    // The counterpart to the failures above: the same message is heard once the set-up is right.
    // Its end is flagged even though bytes were lost, so a driver must look at RXOVR as well as
    // RXMSGEND.
    EXPECT_TRUE(received());
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_RXOVR) << "without DMA only one byte fits RXDR";
}

TEST_F(Ucpd, TransmittingNeedsTheDmaArmedFirst) {
    sink_on();
    uint8_t tx[] = {0x41, 0x00};
    chip_reg_write(&CHIP_UCPD1->TX_ORDSETR, CHIP_UCPD_ORDSET_SOP);
    chip_reg_write(&CHIP_UCPD1->TX_PAYSZR, sizeof(tx));
    // The ordered set and size are in place, but no channel is armed and TXDMAEN is clear.
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_TXSEND);
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_TXMSGABT) << "nothing fed the transmitter";
    EXPECT_TRUE(g_heard.messages.empty());

    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kTxChannel];
    chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_SINC);
    // DREQ makes the destination pace the transfer, so bytes move when the transmitter asks for
    // them. The receive channel leaves it clear because there the source does the asking.
    chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_UCPD1_TX) | CHIP_DMA_CTR2_DREQ);
    chip_reg_write_address(&ch->CSAR, reinterpret_cast<uintptr_t>(tx));
    chip_reg_write_address(&ch->CDAR, reinterpret_cast<uintptr_t>(&CHIP_UCPD1->TXDR));
    chip_reg_write(&ch->CBR1, sizeof(tx));
    chip_reg_write(&ch->CCR, CHIP_DMA_CCR_EN);
    chip_reg_set_bits(&CHIP_UCPD1->CFG1, CHIP_UCPD_CFG1_TXDMAEN);
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_TXSEND);
    EXPECT_TRUE(chip_reg_read(&CHIP_UCPD1->SR) & CHIP_UCPD_SR_TXMSGSENT);
    // Stops the test here if nothing was heard, since the next line indexes the first message.
    ASSERT_EQ(g_heard.messages.size(), 1u);
    EXPECT_EQ(g_heard.messages[0], std::vector<uint8_t>(tx, tx + sizeof(tx)));
    // A hard reset has no payload, so it needs no further DMA set-up and shows up in the counter.
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_TXHRST);
    EXPECT_EQ(g_heard.hard_resets, 1);
}

}  // namespace
