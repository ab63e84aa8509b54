// Serial ports: rates, polled transmit with flow control, interrupt and DMA transfers, release.
#include <kelo_base.h>
#include <kelo_hal_dma.h>
#include <kelo_hal_serial.h>
#include <kelo_kernel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hal_fixture.h"

namespace {

using hal_test::boot_early;
using hal_test::run_in_thread;

constexpr int kHalt = RtosHostExitHalt;

// Shared by the tests below. A second init of the same port fails the check, so a test that brings
// one up here also ends with deinit.
KeloHalSerialHandle g_usart1 = {KeloHalSerialIdUsart1, true};
KeloHalSerialHandle g_usart2 = {KeloHalSerialIdUsart2, true};

std::vector<uint8_t> g_sent;
void capture_sink(const uint8_t* data, size_t size, void*) {
    g_sent.insert(g_sent.end(), data, data + size);
}

TEST(Serial, RatesPickSamplingPrescalerAndComputeBack) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_init(&g_usart2, 115200);
        // chip_usart counts from 0, so index 1 is USART2, while the chip_serial_host functions
        // take the port's own number, 2.
        EXPECT_FALSE(chip_usart[1].CR1 & CHIP_USART_CR1_OVER8);
        EXPECT_EQ(chip_usart[1].PRESC, 0u);
        // The rate read back is what the divisor really gives on the 160 MHz clock.
        struct Case {
            uint32_t baud;
            bool over8;
            uint32_t presc;
            uint32_t back;
        };
        // At 230400 the divisor is 694, which gives 230548. Rates of 10 and 1000 need the
        // prescaler, as 160000000 / 1000 = 160000 does not fit a 16-bit divisor. At 10000000 the
        // divisor is 16, the least for 16 samples a bit. 11250000 would need 14.2, so it takes 8
        // samples: 320000000 / 28 = 11428571.
        for(Case c : {Case{10, false, 11, 10}, Case{9600, false, 0, 9600}, Case{1000, false, 2, 1000},
                      Case{230400, false, 0, 230548}, Case{10000000, false, 0, 10000000},
                      Case{11250000, true, 0, 11428571}, Case{20000000, true, 0, 20000000}}) {
            kelo_hal_serial_set_baud_rate(&g_usart2, c.baud);
            EXPECT_EQ((chip_usart[1].CR1 & CHIP_USART_CR1_OVER8) != 0, c.over8) << c.baud;
            EXPECT_EQ(chip_usart[1].PRESC, c.presc) << c.baud;
            EXPECT_EQ(kelo_hal_serial_get_baud_rate(&g_usart2), c.back) << c.baud;
        }
        // Changing the rate has to leave the port enabled, whatever the setter does to it in
        // between.
        EXPECT_TRUE(kelo_hal_serial_is_enabled(&g_usart2));
        // Both limits are missed by one: 10 is the lowest rate, and 160 MHz with 8 samples a bit
        // ends at 20000000.
        EXPECT_FALSE(kelo_hal_serial_is_baud_rate_supported(&g_usart2, 9));
        EXPECT_FALSE(kelo_hal_serial_is_baud_rate_supported(&g_usart2, 20000001));
        kelo_hal_serial_deinit(&g_usart2);
    });
}

// Carries its own expected text, because some misuses fail a plain check and others crash with a
// message that names the mistake.
struct Misuse {
    const char* name;
    void (*action)();
    const char* text;
};

class SerialMisuse : public testing::TestWithParam<Misuse> {};

// Runs the whole boot, thread and misuse in a child process, so the port that a case leaves half
// set up does not disturb the tests that follow.
TEST_P(SerialMisuse, Crashes) {
    EXPECT_EXIT(
        {
            boot_early();
            run_in_thread(GetParam().action);
        },
        testing::ExitedWithCode(kHalt), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, SerialMisuse,
    testing::Values(
        Misuse{"BaudTooLow", [] { kelo_hal_serial_init(&g_usart2, 9); }, "kelo_check failed"},
        Misuse{"InitTwice",
               [] {
                   kelo_hal_serial_init(&g_usart2, 115200);
                   kelo_hal_serial_init(&g_usart2, 115200);
               },
               "kelo_check failed"},
        Misuse{"NotInitialized", [] { kelo_hal_serial_suspend(&g_usart2); }, "Serial: handle is not initialized"},
        Misuse{"NullHandle", [] { kelo_hal_serial_is_enabled(nullptr); }, "Serial: handle is NULL"},
        Misuse{"BadDirection",
               [] {
                   kelo_hal_serial_init(&g_usart2, 115200);
                   // The port is brought up first, so the crash comes from the value 4 and not
                   // from an uninitialised handle, which has its own message.
                   kelo_hal_serial_set_transfer_direction(&g_usart2, static_cast<KeloHalSerialDirection>(4));
               },
               "Serial: Invalid transfer direction"},
        Misuse{"BadParity",
               [] {
                   kelo_hal_serial_init(&g_usart2, 115200);
                   kelo_hal_serial_set_config(&g_usart2, KeloHalSerialConfigDataBits8,
                                              static_cast<KeloHalSerialConfigParity>(3), KeloHalSerialConfigStopBits_1);
               },
               "Serial: Invalid parity"},
        Misuse{"PortWithoutPins",
               [] {
                   // A valid id whose port has no pins here, so it gets as far as init and fails
                   // the check there. The BadId case is different: its id names no port at all.
                   static KeloHalSerialHandle usart3 = {KeloHalSerialIdUsart3, true};
                   kelo_hal_serial_init(&usart3, 115200);
               },
               "kelo_check failed"},
        Misuse{"BadId",
               [] {
                   static KeloHalSerialHandle bad = {KeloHalSerialIdMax, true};
                   kelo_hal_serial_get_pin_state(&bad, KeloHalSerialPinTx);
               },
               "Invalid serial id"},
        Misuse{"DmaReceiveOfNothing",
               [] {
                   static uint8_t buffer[4];
                   kelo_hal_serial_init(&g_usart2, 115200);
                   kelo_hal_serial_dma_init(&g_usart2);
                   // The port and its DMA are set up properly beforehand, which leaves the length
                   // of 0 as the reason for the halt.
                   kelo_hal_serial_dma_rx_start(&g_usart2, buffer, 0);
               },
               "kelo_check failed"}),
    [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });

// With CTS held, bytes enter the FIFO but do not leave it. The send therefore stalls when the FIFO
// is full and must return at its time-out with the number of bytes accepted, not the number that
// reached the line.
TEST(Serial, PolledTransmitWithCtsHeldStopsAtTheTimeOutWithWhatFitted) {
    boot_early();
    chip_serial_host_set_sink(1, capture_sink, nullptr);
    run_in_thread([] {
        // A fast rate keeps the sending time negligible: at 11428571 baud and ten bits a byte, 20
        // bytes take about 18 microseconds, far below the time-out of one millisecond.
        kelo_hal_serial_init(&g_usart1, 11250000);
        kelo_hal_serial_set_hw_flow_control(&g_usart1, KeloHalSerialHwFlowControlRtsCts);
        chip_serial_host_set_cts(1, false);
        uint8_t data[20];
        std::memset(data, 'x', sizeof(data));
        // Virtual time, so the window below does not depend on the speed of the machine: at least
        // the full millisecond, and at most a fifth more for polling.
        uint64_t start = rtos_host_time_ns();
        EXPECT_EQ(kelo_hal_serial_tx(&g_usart1, data, sizeof(data), 1), CHIP_USART_FIFO_SIZE);
        uint64_t elapsed = rtos_host_time_ns() - start;
        EXPECT_GE(elapsed, 1000000u);
        EXPECT_LT(elapsed, 1200000u);
        EXPECT_TRUE(g_sent.empty());
        // Times out as well, since the bytes in the FIFO cannot leave while CTS is held.
        EXPECT_FALSE(kelo_hal_serial_tx_wait_complete(&g_usart1, 1));
        // Letting CTS go sends the waiting bytes within this call; the next line checks them
        // without any delay.
        chip_serial_host_set_cts(1, true);
        EXPECT_EQ(g_sent.size(), CHIP_USART_FIFO_SIZE);
        EXPECT_EQ(kelo_hal_serial_tx(&g_usart1, data, sizeof(data), KeloWaitForever), sizeof(data));
        EXPECT_TRUE(kelo_hal_serial_tx_wait_complete(&g_usart1, 1));
        // The first FIFO load plus the 20 of the second call. Bytes that the first call did not
        // accept are not queued anywhere; the caller has to send them again.
        EXPECT_EQ(g_sent.size(), CHIP_USART_FIFO_SIZE + sizeof(data));
        kelo_hal_serial_deinit(&g_usart1);
    });
}

TEST(Serial, FlowControlIsIgnoredOnAPortWithoutItsPins) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_init(&g_usart2, 115200);
        // Accepted without a crash, but neither RTS nor CTS may be switched on: a port that obeyed
        // a CTS pin it does not have could wait for ever.
        kelo_hal_serial_set_hw_flow_control(&g_usart2, KeloHalSerialHwFlowControlRtsCts);
        EXPECT_EQ(chip_usart[1].CR3 & (CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE), 0u);
        kelo_hal_serial_deinit(&g_usart2);
    });
}

std::vector<uint32_t> g_events;
std::vector<uint8_t> g_received;

// Notes the event first and then reads until nothing is left, because one event may stand for
// several bytes.
void rx_drain(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void*) {
    g_events.push_back(event);
    while(kelo_hal_serial_rx_available(handle)) g_received.push_back(kelo_hal_serial_rx(handle));
}

TEST(Serial, InterruptReceiveReportsDataWithItsLineErrors) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_init(&g_usart2, 115200);
        kelo_hal_serial_set_rx_callback(&g_usart2, rx_drain, nullptr);
        // Passing true asks for line errors to be reported along with the data.
        kelo_hal_serial_async_rx_start(&g_usart2, true);
        chip_serial_host_receive_with_error(2, 'a', ChipSerialHostErrorFraming);
        // Gives the receive interrupt time to run, so that this byte gets its own event and its
        // error is not merged with the next byte's.
        kelo_delay_tick(1);
        chip_serial_host_receive_with_error(2, 'b', ChipSerialHostErrorNoise);
        kelo_delay_tick(1);
        const uint8_t plain[] = {'c', 'd'};
        // Two clean bytes in one go make a single data event, which is why five bytes below give
        // four events.
        chip_serial_host_receive(2, plain, sizeof(plain));
        kelo_delay_tick(1);
        // Two errors on one byte arrive as bits of the same event, not as two calls.
        chip_serial_host_receive_with_error(2, 'e', ChipSerialHostErrorParity | ChipSerialHostErrorOverrun);
        kelo_delay_tick(1);
        std::vector<uint32_t> expected = {
            KeloHalSerialRxEventData | KeloHalSerialRxEventFrameError,
            KeloHalSerialRxEventData | KeloHalSerialRxEventNoiseError,
            KeloHalSerialRxEventData,
            KeloHalSerialRxEventData | KeloHalSerialRxEventParityError | KeloHalSerialRxEventOverrunError,
        };
        EXPECT_EQ(g_events, expected);
        EXPECT_EQ(std::string(g_received.begin(), g_received.end()), "abcde");
        kelo_hal_serial_deinit(&g_usart2);
    });
}

// Counters at file scope, because the callbacks are passed as plain function pointers and their
// lambdas cannot capture.
int g_rx_blocks = 0;
int g_tx_blocks = 0;

// A started block ends by itself: the callback comes once, and further bytes wait in the port
// until the next start.
TEST(Serial, DmaMovesOneBlockEachWayAndStopsAfterIt) {
    boot_early();
    chip_serial_host_set_sink(1, capture_sink, nullptr);
    run_in_thread([] {
        static uint8_t in[4];
        static const uint8_t out[] = "block";
        kelo_hal_serial_init(&g_usart1, 11250000);
        kelo_hal_serial_dma_init(&g_usart1);
        kelo_hal_serial_set_rx_callback(
            &g_usart1,
            [](KeloHalSerialHandle*, KeloHalSerialRxEvent event, void*) {
                EXPECT_EQ(event, KeloHalSerialRxEventData);
                g_rx_blocks++;
            },
            nullptr);
        kelo_hal_serial_set_tx_callback(
            &g_usart1, [](KeloHalSerialHandle*, KeloHalSerialTxEvent, void*) { g_tx_blocks++; }, nullptr);
        kelo_hal_serial_dma_rx_start(&g_usart1, in, sizeof(in));
        const uint8_t arriving[] = {1, 2, 3, 4, 5, 6};
        // Six bytes come for a block of four: 1 to 4 are stored, while 5 and 6 stay behind in the
        // port.
        chip_serial_host_receive(1, arriving, sizeof(arriving));
        kelo_delay_tick(1);
        EXPECT_EQ(g_rx_blocks, 1);
        EXPECT_EQ(std::vector<uint8_t>(in, in + 4), std::vector<uint8_t>({1, 2, 3, 4}));
        // Cleared so that a channel still running would show itself by storing 5 in the first
        // byte.
        std::memset(in, 0, sizeof(in));
        kelo_delay_tick(1);
        EXPECT_EQ(in[0], 0); // nothing more stored until the next start
        // Picks up the two bytes left over from before; nothing new is received between the two
        // starts.
        kelo_hal_serial_dma_rx_start(&g_usart1, in, 2);
        kelo_delay_tick(1);
        EXPECT_EQ(g_rx_blocks, 2);
        EXPECT_EQ(in[0], 5);
        EXPECT_EQ(in[1], 6);

        // Five leaves out the string's closing zero.
        kelo_hal_serial_dma_tx(&g_usart1, out, 5);
        kelo_delay_tick(1);
        EXPECT_EQ(g_tx_blocks, 1);
        EXPECT_EQ(std::string(g_sent.begin(), g_sent.end()), "block");
        kelo_hal_serial_deinit(&g_usart1);
    });
}

// A channel that links to an item goes on with it wherever the item lies in its 64 KiB region, at the
// region's first word too (a link address of 0 with update bits set); only a link register with neither
// update bits nor an address ends the list.
TEST(Serial, DmaFetchesALinkedListItemAtAnyOffsetOfItsRegion) {
    // Programs a DMA channel by hand, register by register, with an item that links back to
    // itself. If the link is followed, the two-byte text repeats until the channel is reset;
    // without a link it goes out once.
    boot_early();
    chip_serial_host_set_sink(1, capture_sink, nullptr);
    run_in_thread([] {
        static const uint8_t text[] = {'a', 'b'};
        kelo_hal_serial_init(&g_usart1, 11250000);
        // Lets the port request bytes from DMA; without it the channel would be enabled but get no
        // requests.
        chip_reg_set_bits(&CHIP_USART1->CR3, CHIP_USART_CR3_DMAT);
        uint32_t channel = 0;
        ASSERT_TRUE(kelo_hal_dma_allocate_gpdma_channel(&channel));
        ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
        // Aligned to its own size, so the low 16 bits of its address are zero. An item at offset 0
        // therefore has a link address of exactly 0, the case that could be mistaken for the end
        // of the list.
        auto* region = static_cast<uint8_t*>(std::aligned_alloc(0x10000, 0x10000));
        ASSERT_NE(region, nullptr);
        // Only the source address advances; the destination stays on the port's transmit register,
        // which also sets the pace through its request.
        const uint32_t ctr1 = CHIP_DMA_CTR1_SINC;
        const uint32_t ctr2 = chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_USART1_TX) | CHIP_DMA_CTR2_DREQ;
        struct Case {
            uint32_t offset;
            bool linked;
        };
        // The item lies at the start, near the start and in the last place where it fits whole;
        // the fourth case reuses offset 0 without a link, to show that the list does end there.
        for(Case c : {Case{0, true}, Case{0x40, true}, Case{0x10000 - sizeof(ChipDmaLinkNode), true}, Case{0, false}}) {
            SCOPED_TRACE(testing::Message() << "item at +" << c.offset << (c.linked ? "" : ", no link"));
            auto* node = reinterpret_cast<ChipDmaLinkNode*>(region + c.offset);
            uintptr_t at = reinterpret_cast<uintptr_t>(node);
            // The low half of the item's own address plus the update bits; at offset 0 just the
            // update bits tell this link from none.
            uint32_t cllr = c.linked ? ((uint32_t)at & CHIP_DMA_CLLR_LA) | CHIP_DMA_CLLR_UPDATE_ALL : 0;
            chip_dma_link_node_set(node, ctr1, ctr2, sizeof(text), (uintptr_t)text, (uintptr_t)&CHIP_USART1->TDR,
                                   cllr);
            // Reset and flag clearing come first, since the previous case leaves the same channel
            // used and its flags set.
            chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
            chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
            chip_reg_write(&ch->CTR1, ctr1);
            chip_reg_write(&ch->CTR2, ctr2);
            chip_reg_write(&ch->CBR1, sizeof(text));
            chip_reg_write_address(&ch->CSAR, (uintptr_t)text);
            chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_USART1->TDR);
            chip_reg_write_address(&ch->CLBAR, at & CHIP_DMA_CLBAR_LBA);
            // The channel's registers describe the first pass, and this link makes it load the
            // item, which holds the same transfer and the same link.
            chip_reg_write(&ch->CLLR, cllr);
            g_sent.clear();
            // Enabled last, when addresses, length and link are in place.
            chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
            // 100 waits of 5 microseconds make 500, time for some 570 bytes at this rate, well
            // above the 100 asked for below.
            for(int i = 0; i < 100; i++) {
                kelo_delay_us(5); // the port sends while the channel goes on at each access
                (void)chip_reg_read(&ch->CSR);
            }
            // Stops a transfer that would not end by itself; the tick after it lets the port send
            // what is still in its FIFO before the text is checked.
            chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
            kelo_delay_tick(1);
            if(c.linked) {
                EXPECT_GT(g_sent.size(), 100u); // the block went round and round
                // The minimum keeps the range inside the vector: a failed size check above does
                // not stop the test.
                EXPECT_EQ(std::string(g_sent.begin(), g_sent.begin() + std::min<size_t>(g_sent.size(), 6)), "ababab");
                EXPECT_FALSE(chip_reg_read(&ch->CSR) & (CHIP_DMA_CSR_ULEF | CHIP_DMA_CSR_USEF));
            } else {
                EXPECT_EQ(std::string(g_sent.begin(), g_sent.end()), "ab");
            }
        }
        std::free(region);
        kelo_hal_dma_free_gpdma_channel(channel);
        kelo_hal_serial_deinit(&g_usart1);
    });
}

// Deinit gives back its DMA channels and routines, so ports can be brought up and down for ever.
TEST(Serial, RepeatedCyclesDoNotRunOutOfChannels) {
    boot_early();
    run_in_thread([] {
        // Neither reception nor DMA is stopped by hand, so deinit has to undo both. Twenty rounds
        // are enough to use up the channels if a round kept one.
        for(int cycle = 0; cycle < 20; cycle++) {
            kelo_hal_serial_init(&g_usart2, 115200);
            kelo_hal_serial_dma_init(&g_usart2);
            kelo_hal_serial_async_rx_start(&g_usart2, false);
            kelo_hal_serial_deinit(&g_usart2);
        }
        uint32_t channel;
        EXPECT_TRUE(kelo_hal_dma_allocate_gpdma_channel(&channel));
        // The number itself is checked too: a channel still held from the cycles could make the
        // allocator hand out a different one.
        EXPECT_EQ(channel, 11u);
    });
}

TEST(Serial, AutoBaudSucceedsOnlyWhenTheChipFinishesDetection) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_init(&g_usart2, 115200);
        // Nothing has arrived, so detection cannot finish and the call has to give up at its
        // time-out and report failure. The port must stay usable for the second attempt.
        EXPECT_FALSE(kelo_hal_serial_set_auto_baud_rate(&g_usart2, KeloHalSerialAutoBaudRateMode0x55Frame, 5));
        const uint8_t sync = 0x55;
        // Queued before the call, which blocks while it waits. 0x55 alternates its bits, so the
        // line changes at each bit and its timing can be measured.
        chip_serial_host_receive(2, &sync, 1);
        EXPECT_TRUE(kelo_hal_serial_set_auto_baud_rate(&g_usart2, KeloHalSerialAutoBaudRateMode0x55Frame, 5));
        kelo_hal_serial_deinit(&g_usart2);
    });
}

} // namespace
