// The computer on the cable against a small driver on the controller model, in virtual time: frames in
// both directions cross at the times the computer's 1 ms polling gave them, though the computer now
// skips the polls the device would NAK while the link rests.
#include <board_fixture.h>
#include <board_usb_computer_host.h>
#include <chip.h>
#include <cpu.h>
#include <gtest/gtest.h>
#include <kelo_hal_usb.h>
#include <rtos_host.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

ChipUsbOtg& u = *CHIP_USB_OTG_HS;

constexpr uint64_t kUs = 1000, kMs = 1000000;
constexpr uint32_t kBulk = 2u << 18;

uint32_t rd(volatile uint32_t& reg) { return chip_reg_read(&reg); }
void wr(volatile uint32_t& reg, uint32_t value) { chip_reg_write(&reg, value); }
uint64_t now() { return rtos_host_time_ns(); }

uint32_t tsiz(uint32_t packets, uint32_t bytes) {
    return chip_field_make(CHIP_USB_TSIZ_PKTCNT, packets) | chip_field_make(CHIP_USB_TSIZ_XFRSIZ, bytes);
}

// What the driver did and what crossed, in order, with the simulated time in ns: "arm" (an idle bulk
// IN endpoint with a block), "arm naking" and "let go" (armed NAKing, then only its NAK cleared, which
// the computer gets no notice of), "send" (the computer is handed a frame); "in" when the computer got
// the device's frame, "out" when the driver found the computer's block taken (it looks each microsecond).
std::vector<std::string> g_log;
uint8_t g_setup[24];
uint8_t g_out[2048];
std::vector<uint8_t> g_in;

void note(const char* what, uint64_t at) { g_log.push_back(std::string(what) + " " + std::to_string(at)); }

void sink(const uint8_t*, size_t, void*) { note("in", now()); }

void arm_setup() {
    chip_reg_write_address(&u.OUT[0].DMA, reinterpret_cast<uintptr_t>(g_setup));
    wr(u.OUT[0].TSIZ, chip_field_make(CHIP_USB_TSIZ_STUPCNT, 3) | tsiz(1, 24));
    wr(u.OUT[0].CTL, CHIP_USB_EPCTL_EPENA | CHIP_USB_EPCTL_CNAK);
}

void arm_in0_zlp() {
    wr(u.IN[0].TSIZ, tsiz(1, 0));
    wr(u.IN[0].CTL, CHIP_USB_EPCTL_EPENA | CHIP_USB_EPCTL_CNAK);
}

void arm_out2() {
    chip_reg_write_address(&u.OUT[2].DMA, reinterpret_cast<uintptr_t>(g_out));
    wr(u.OUT[2].TSIZ, tsiz(4, sizeof(g_out)));
    wr(u.OUT[2].CTL, CHIP_USB_EPCTL_USBAEP | kBulk | 512 | CHIP_USB_EPCTL_EPENA | CHIP_USB_EPCTL_CNAK);
}

// One NCM transfer block with one 60-byte frame, sent on the bulk IN endpoint; with nak, the endpoint
// is armed NAKing and a later clear_nak lets it go (a register write the computer gets no notice of).
void arm_in2(uint8_t mark, bool nak = false) {
    g_in.assign(32 + 60, 0);
    const uint8_t header[] = {'N', 'C', 'M', 'H', 12, 0, 0, 0, 92, 0, 12, 0,
                              'N', 'C', 'M', '0', 16, 0, 0, 0, 32, 0, 60, 0};
    std::memcpy(g_in.data(), header, sizeof(header));
    g_in[32 + 14] = mark;
    chip_reg_write_address(&u.IN[2].DMA, reinterpret_cast<uintptr_t>(g_in.data()));
    wr(u.IN[2].TSIZ, tsiz(1, static_cast<uint32_t>(g_in.size())));
    wr(u.IN[2].CTL, CHIP_USB_EPCTL_USBAEP | kBulk | 512 | chip_field_make(CHIP_USB_EPCTL_TXFNUM, 2) |
                        CHIP_USB_EPCTL_EPENA | (nak ? CHIP_USB_EPCTL_SNAK : CHIP_USB_EPCTL_CNAK));
}

void clear_nak_in2() { wr(u.IN[2].CTL, rd(u.IN[2].CTL) | CHIP_USB_EPCTL_CNAK); }

// The driver's work, one look a microsecond: reset, setups (every data stage is refused with a stall,
// every other request acknowledged; the address taken at once, the model answers the old one until
// the status stage), and the bulk OUT endpoint re-armed after each block.
void serve() {
    uint32_t gintsts = rd(u.GINTSTS);
    if (gintsts & (CHIP_USB_GINTSTS_USBRST | CHIP_USB_GINTSTS_ENUMDNE)) {
        wr(u.GINTSTS, gintsts & (CHIP_USB_GINTSTS_USBRST | CHIP_USB_GINTSTS_ENUMDNE));
        arm_setup();
    }
    if (rd(u.OUT[0].INT) & CHIP_USB_EPINT_STUP) {
        wr(u.OUT[0].INT, CHIP_USB_EPINT_STUP);
        uint8_t setup[8];
        std::memcpy(setup, g_setup, sizeof(setup));
        arm_setup();
        if (setup[0] & 0x80) {
            wr(u.IN[0].CTL, rd(u.IN[0].CTL) | CHIP_USB_EPCTL_STALL);
        } else {
            if (setup[1] == 5) wr(u.DCFG, chip_field_make(CHIP_USB_DCFG_DAD, setup[2]));
            if (setup[1] == 9) arm_out2();
            arm_in0_zlp();
        }
    }
    if (rd(u.IN[0].INT)) wr(u.IN[0].INT, rd(u.IN[0].INT));
    if (rd(u.IN[2].INT)) wr(u.IN[2].INT, rd(u.IN[2].INT));
    if (rd(u.OUT[2].INT) & CHIP_USB_EPINT_XFRC) {
        wr(u.OUT[2].INT, CHIP_USB_EPINT_XFRC);
        note("out", now());
        arm_out2();
    }
}

void serve_until(uint64_t at) {
    while (now() < at) {
        serve();
        cpu_spin(1000);
    }
}

std::vector<uint8_t> frame(uint8_t mark) {
    std::vector<uint8_t> f(60, 0);
    std::memset(f.data(), 0xFF, 6);
    f[12] = 0x88;
    f[13] = mark;
    return f;
}

void send(uint8_t mark) {
    std::vector<uint8_t> f = frame(mark);
    board_usb_computer_host_send_frame(f.data(), f.size());
}

// Offsets from a crossing to the next event: the next poll of the 1 ms polling is 20 us after a
// crossing and then each millisecond, and an event pulls it to 20 us after the event; these put the
// event before, on and after the grid's points, near them and far.
const uint64_t kOffsets[] = {3 * kMs,
                             3 * kMs + 1 * kUs,
                             3 * kMs + 5 * kUs,
                             3 * kMs + 19 * kUs,
                             3 * kMs + 20 * kUs,
                             3 * kMs + 21 * kUs,
                             3 * kMs + 39 * kUs,
                             3 * kMs + 40 * kUs,
                             3 * kMs + 500 * kUs,
                             2 * kMs + 999 * kUs};

// The time of the last crossing.
uint64_t last_time() {
    for (auto line = g_log.rbegin(); line != g_log.rend(); ++line) {
        if (line->rfind("in ", 0) == 0 || line->rfind("out ", 0) == 0)
            return std::stoull(line->substr(line->find(' ') + 1));
    }
    return 0;
}

TEST(UsbComputer, FramesCrossOnTheMillisecondGridWhileTheLinkRestsBetween) {
    g_log.clear();
    board_fixture::run([] {
        kelo_hal_usb_init();
        wr(u.GUSBCFG, CHIP_USB_GUSBCFG_FDMOD);
        wr(u.GAHBCFG, CHIP_USB_GAHBCFG_DMAEN);
        wr(u.DIEPTXF0, chip_field_make(CHIP_USB_FIFO_DEPTH, 16));
        wr(u.DIEPTXF[1], chip_field_make(CHIP_USB_FIFO_DEPTH, 128) | chip_field_make(CHIP_USB_FIFO_START, 16));
        board_usb_computer_host_set_frame_sink(sink, nullptr);
        board_usb_computer_host_attach();
        board_usb_computer_host_set_cable(true);
        wr(u.DCTL, 0);
        uint64_t give_up = now() + 500 * kMs;
        while (board_usb_computer_host_enumerations() == 0 && now() < give_up) {
            serve();
            cpu_spin(1000);
        }
        ASSERT_EQ(board_usb_computer_host_enumerations(), 1u);
        note("running", now());
        serve_until(now() + 10 * kMs);  // the first DISCOVER lands
        uint8_t mark = 1;
        // The device's frames: armed on an idle endpoint, then armed NAKing and let go later.
        for (uint64_t offset : kOffsets) {
            serve_until(last_time() + offset);
            note("arm", now());
            arm_in2(mark++);
            serve_until(now() + 2 * kMs);
        }
        for (uint64_t offset : kOffsets) {
            serve_until(last_time() + offset);
            note("arm naking", now());
            arm_in2(mark++, true);
            serve_until(now() + 3 * kMs + 7 * kUs);
            note("let go", now());
            clear_nak_in2();
            serve_until(now() + 2 * kMs);
        }
        // The computer's frames, to an armed endpoint.
        for (uint64_t offset : kOffsets) {
            serve_until(last_time() + offset);
            note("send", now());
            send(mark++);
            serve_until(now() + 2 * kMs);
        }
        // A DHCP retry falls due on the grid, a second after the first DISCOVER.
        serve_until(now() + 1000 * kMs);
        board_usb_computer_host_set_frame_sink(nullptr, nullptr);
        board_usb_computer_host_set_cable(false);
    });
    std::string all;
    for (const std::string& line : g_log) all += "\"" + line + "\",\n";
    // The times of the computer that polled each millisecond: after a crossing at c its polls came at
    // c + 20 us and then on that millisecond grid, and an event pulled the next one to 20 us after it.
    // So an arm 1-19 us before a grid point crosses on the point, an arm on a point 20 us later (the
    // point's poll came first), a let-go on the grid's next point, and the DHCP retry on the first
    // point a second after the DISCOVER (its block 20 us later).
    const std::vector<std::string> want = {
        "running 13360000",    "out 13400000",         "arm 23360000",         "in 23380000",
        "arm 26381000",        "in 26400000",          "arm 29405000",         "in 29420000",
        "arm 32439000",        "in 32440000",          "arm 35460000",         "in 35480000",
        "arm 38501000",        "in 38521000",          "arm 41560000",         "in 41580000",
        "arm 44620000",        "in 44640000",          "arm 48140000",         "in 48160000",
        "arm 51159000",        "in 51179000",          "arm naking 54179000",  "let go 57186000",
        "in 57199000",         "arm naking 60200000",  "let go 63207000",      "in 63219000",
        "arm naking 66224000", "let go 69231000",      "in 69239000",          "arm naking 72258000",
        "let go 75265000",     "in 76259000",          "arm naking 79279000",  "let go 82286000",
        "in 82299000",         "arm naking 85320000",  "let go 88327000",      "in 88340000",
        "arm naking 91379000", "let go 94386000",      "in 94399000",          "arm naking 97439000",
        "let go 100446000",    "in 100459000",         "arm naking 103959000", "let go 106966000",
        "in 106979000",        "arm naking 109978000", "let go 112985000",     "in 112998000",
        "send 115998000",      "out 116018000",        "send 119019000",       "out 119038000",
        "send 122043000",      "out 122058000",        "send 125077000",       "out 125078000",
        "send 128098000",      "out 128118000",        "send 131139000",       "out 131159000",
        "send 134198000",      "out 134218000",        "send 137258000",       "out 137278000",
        "send 140778000",      "out 140798000",        "send 143797000",       "out 143817000",
        "out 1013857000",
    };
    EXPECT_EQ(g_log, want) << all;
}

}  // namespace
