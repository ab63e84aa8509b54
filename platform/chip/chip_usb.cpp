// USB OTG HS controller, device side, in buffer DMA mode (chip_usb.h).
#include <cstring>

#include "chip.h"
#include "chip_model.h"
#include "chip_usb_host.h"

extern "C" {
// Simulates the device side of the USB controller: this register block is the state shared between
// the firmware and the far end of the cable. Firmware writes arrive in usb_write, which corrects
// the stored value and applies its side effects; the far end's resets, setups and tokens arrive
// through the extern "C" functions at the bottom and move bytes directly to or from the memory the
// endpoint's DMA register points at. What registers cannot express, such as a waiting setup packet
// or the previous address, sits in g_state. Both paths finish in update(), which rebuilds the
// interrupt summaries, the interrupt line and the device's presence.
ChipUsbOtg chip_usb_otg_hs;
}

namespace chip {
namespace {

constexpr uint32_t kOtgClock = 1u << 14;  // AHB2ENR1 / AHB2RSTR1
constexpr uint32_t kPhyClock = 1u << 15;
constexpr uint32_t kAltFunction = 10;
constexpr PinRoute kPins[] = {{0, 11, kAltFunction}, {0, 12, kAltFunction}};

// IEPINT and OEPINT are left out because update() derives them from the endpoints; writing a one
// to them has no effect.
constexpr uint32_t kGintstsClearable =
    CHIP_USB_GINTSTS_USBSUSP | CHIP_USB_GINTSTS_USBRST | CHIP_USB_GINTSTS_ENUMDNE | CHIP_USB_GINTSTS_WKUPINT;
// Command bits: they act at the moment of the write and are stripped before the value is stored.
// EPENA is not among them, since it has to stay set until the transfer ends.
constexpr uint32_t kEpCtlSelfClearing =
    CHIP_USB_EPCTL_CNAK | CHIP_USB_EPCTL_SNAK | CHIP_USB_EPCTL_SD0PID | CHIP_USB_EPCTL_EPDIS;

struct State {
    // Borrowed, not copied, so the peer structure must outlive its attachment.
    const ChipUsbHostPeer* peer = nullptr;
    void* context = nullptr;
    bool vbus = true;
    bool reset_active = false;
    bool suspended = false;
    bool setup_pending = false;
    uint8_t setup[8] = {};
    int old_address = -1;  // still answered until the first packet at the new address
    // Presence as last seen by update(), which compares it with present() to detect a change;
    // reaches() also relies on it.
    bool present = false;
};

State g_state;

ChipUsbOtg& regs() { return chip_usb_otg_hs; }

bool clocked() { return bus_clock_on(chip_rcc.AHB2ENR1, chip_rcc.AHB2RSTR1, kOtgClock); }

bool usb_clocked(uint32_t) { return clocked(); }

// The override wins outright: with VBVALOEN set and VBVALOVAL clear, VBUS reads invalid even when
// the cable supplies it.
bool vbus_valid() {
    const ChipUsbOtg& u = regs();
    if (u.GOTGCTL & CHIP_USB_GOTGCTL_VBVALOEN) return (u.GOTGCTL & CHIP_USB_GOTGCTL_VBVALOVAL) != 0;
    return (u.GCCFG & CHIP_USB_GCCFG_VBDEN) && g_state.vbus;
}

bool present() {
    const ChipUsbOtg& u = regs();
    return clocked() && bus_clock_on(chip_rcc.AHB2ENR1, chip_rcc.AHB2RSTR1, kPhyClock) &&
           (chip_syscfg.OTGHSPHYCR & CHIP_SYSCFG_OTGHSPHYCR_EN) && pins_routed(kPins) &&
           (u.GUSBCFG & CHIP_USB_GUSBCFG_FDMOD) && vbus_valid() && !(u.DCTL & CHIP_USB_DCTL_SDIS);
}

void notify() {
    if (g_state.peer && g_state.peer->notice) g_state.peer->notice(g_state.context);
}

// Whatever the firmware or a reset does to the registers may change what the next token gets.
void changed() {
    if (g_state.peer && g_state.peer->changed) g_state.peer->changed(g_state.context);
}

// Works from the bottom up, as each level feeds the next. For example XFRC on IN endpoint 1,
// allowed by DIEPMSK, sets DAINT bit 1; DAINTMSK bit 1 then lets it raise IEPINT, and GINTMSK and
// GAHBCFG decide about the line. OUT endpoint 2 uses DAINT bit 18.
void update() {
    ChipUsbOtg& u = regs();
    uint32_t daint = 0;
    for (uint32_t ep = 0; ep < CHIP_USB_ENDPOINTS; ep++) {
        if (u.IN[ep].INT & u.DIEPMSK) daint |= 1u << ep;
        if (u.OUT[ep].INT & u.DOEPMSK) daint |= 1u << (16 + ep);
    }
    u.DAINT = daint;
    // The summaries are levels, so they are dropped first and set again only while an endpoint
    // still has a cause. CMOD stays 0 for device mode.
    uint32_t gintsts = u.GINTSTS & ~(CHIP_USB_GINTSTS_IEPINT | CHIP_USB_GINTSTS_OEPINT | CHIP_USB_GINTSTS_CMOD);
    if (daint & u.DAINTMSK & 0xFFFFu) gintsts |= CHIP_USB_GINTSTS_IEPINT;
    if (daint & u.DAINTMSK & 0xFFFF0000u) gintsts |= CHIP_USB_GINTSTS_OEPINT;
    u.GINTSTS = gintsts;
    if (vbus_valid()) {
        u.GOTGCTL |= CHIP_USB_GOTGCTL_BSVLD;
    } else {
        u.GOTGCTL &= ~CHIP_USB_GOTGCTL_BSVLD;
    }
    irq_level(ChipIrqOTGHS, clocked() && (u.GAHBCFG & CHIP_USB_GAHBCFG_GINTMSK) && (u.GINTSTS & u.GINTMSK));
    bool now_present = present();
    if (now_present != g_state.present) {
        g_state.present = now_present;
        // A setup left over from before the disconnect must not be delivered after the next
        // connection.
        if (!now_present) {
            g_state.setup_pending = false;
            g_state.suspended = false;
        }
        notify();
    }
}

uint32_t max_packet(uint32_t ep, uint32_t ctl) {
    if (ep != 0) return ctl & CHIP_USB_EPCTL_MPSIZ;
    static const uint32_t kEp0[4] = {64, 32, 16, 8};
    return kEp0[ctl & 3u];
}

// Depth in bytes of the TX FIFO an IN endpoint sends from.
uint32_t tx_fifo_bytes(uint32_t ep) {
    const ChipUsbOtg& u = regs();
    uint32_t fifo = ep == 0 ? u.DIEPTXF0 : 0;
    if (ep != 0) {
        uint32_t number = chip_field_get(u.IN[ep].CTL, CHIP_USB_EPCTL_TXFNUM);
        if (number == 0 || number >= CHIP_USB_ENDPOINTS) return 0;
        fifo = u.DIEPTXF[number - 1];
    }
    return chip_field_get(fifo, CHIP_USB_FIFO_DEPTH) * 4;
}

// Only the enable and NAK bits change; packet size, type and the active bit keep their values, and
// no EPDISD is raised.
void disable_endpoints() {
    ChipUsbOtg& u = regs();
    for (uint32_t ep = 0; ep < CHIP_USB_ENDPOINTS; ep++) {
        u.IN[ep].CTL = (u.IN[ep].CTL & ~CHIP_USB_EPCTL_EPENA) | CHIP_USB_EPCTL_NAKSTS;
        u.OUT[ep].CTL = (u.OUT[ep].CTL & ~CHIP_USB_EPCTL_EPENA) | CHIP_USB_EPCTL_NAKSTS;
    }
}

// Runs both when a setup arrives and after every register write, so a packet that came too early
// is handed over by the write that arms OUT endpoint 0. Until every condition holds it simply
// stays pending. NAKSTS is not checked, because NAKing does not hold back setups.
void deliver_setup() {
    ChipUsbOtgEndpoint& out0 = regs().OUT[0];
    if (!g_state.setup_pending || !(out0.CTL & CHIP_USB_EPCTL_EPENA)) return;
    if (!(regs().GAHBCFG & CHIP_USB_GAHBCFG_DMAEN)) return;
    uint32_t count = chip_field_get(out0.TSIZ, CHIP_USB_TSIZ_STUPCNT);
    if (count == 0) return;
    std::memcpy(reinterpret_cast<void*>(out0.DMA), g_state.setup, sizeof(g_state.setup));
    // The address moves on by 8 bytes, so a further setup lands behind this one unless the
    // firmware rewrites DMA.
    out0.DMA += sizeof(g_state.setup);
    out0.TSIZ = (out0.TSIZ & ~CHIP_USB_TSIZ_STUPCNT) | chip_field_make(CHIP_USB_TSIZ_STUPCNT, count - 1);
    out0.CTL = (out0.CTL & ~CHIP_USB_EPCTL_EPENA) | CHIP_USB_EPCTL_NAKSTS;
    out0.INT |= CHIP_USB_EPINT_STUP;
    g_state.setup_pending = false;
}

void core_reset() {
    ChipUsbOtg& u = regs();
    u.GINTSTS = 0;
    u.DAINT = 0;
    u.DSTS &= ~CHIP_USB_DSTS_SUSPSTS;
    for (uint32_t ep = 0; ep < CHIP_USB_ENDPOINTS; ep++) {
        u.IN[ep].INT = 0;
        u.OUT[ep].INT = 0;
    }
    disable_endpoints();
    g_state.setup_pending = false;
}

// The register already holds the firmware's value here, so the read-only NAKSTS is taken from
// old_value. With NAKSTS set before, writing EPENA and CNAK leaves EPENA set and NAKSTS clear,
// which is what ready() wants. If SNAK and CNAK come together, CNAK wins because it is applied
// last.
void write_endpoint_ctl(ChipUsbOtgEndpoint& ep, uint32_t old_value) {
    uint32_t ctl = ep.CTL;
    uint32_t value = (ctl & ~(kEpCtlSelfClearing | CHIP_USB_EPCTL_NAKSTS)) | (old_value & CHIP_USB_EPCTL_NAKSTS);
    if (ctl & CHIP_USB_EPCTL_SNAK) value |= CHIP_USB_EPCTL_NAKSTS;
    if (ctl & CHIP_USB_EPCTL_CNAK) value &= ~CHIP_USB_EPCTL_NAKSTS;
    // Disabling counts only for an endpoint that was enabled before this write; otherwise no
    // EPDISD appears.
    if ((ctl & CHIP_USB_EPCTL_EPDIS) && (old_value & CHIP_USB_EPCTL_EPENA)) {
        value &= ~CHIP_USB_EPCTL_EPENA;
        ep.INT |= CHIP_USB_EPINT_EPDISD;
    }
    ep.CTL = value;
}

// Called with the new value already stored and the previous one in old_value, so read-only and
// write-one-to-clear registers are rebuilt from both.
void usb_write(uint32_t offset, uint32_t old_value) {
    ChipUsbOtg& u = regs();
    auto* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&u) + offset);
    bool arm = false;
    constexpr uint32_t kIn = offsetof(ChipUsbOtg, IN), kOut = offsetof(ChipUsbOtg, OUT);
    constexpr uint32_t kEnd = kOut + sizeof(u.OUT);
    if (offset >= kIn && offset < kEnd) {
        bool out = offset >= kOut;
        // The quotient picks the endpoint and the remainder the register. With 64-bit pointers an
        // endpoint takes 24 bytes, so relative offset 52 is endpoint 2, remainder 4: INT.
        uint32_t relative = offset - (out ? kOut : kIn);
        ChipUsbOtgEndpoint& ep = (out ? u.OUT : u.IN)[relative / sizeof(ChipUsbOtgEndpoint)];
        switch (relative % sizeof(ChipUsbOtgEndpoint)) {
            case offsetof(ChipUsbOtgEndpoint, CTL):
                write_endpoint_ctl(ep, old_value);
                // Only the step from disabled to enabled counts as arming; rewriting CTL of a
                // running endpoint sends no notice.
                arm = (ep.CTL & CHIP_USB_EPCTL_EPENA) && !(old_value & CHIP_USB_EPCTL_EPENA);
                break;
            // Write one to clear: with 0b1001 pending, writing 0b1000 leaves 0b0001.
            case offsetof(ChipUsbOtgEndpoint, INT): ep.INT = old_value & ~ep.INT; break;
            default: break;
        }
    } else {
        switch (offset) {
            case offsetof(ChipUsbOtg, GOTGCTL):
                u.GOTGCTL = (u.GOTGCTL & ~CHIP_USB_GOTGCTL_BSVLD) | (old_value & CHIP_USB_GOTGCTL_BSVLD);
                break;
            case offsetof(ChipUsbOtg, GRSTCTL):
                if (u.GRSTCTL & CHIP_USB_GRSTCTL_CSRST) core_reset();
                u.GRSTCTL = CHIP_USB_GRSTCTL_AHBIDL;
                break;
            case offsetof(ChipUsbOtg, GINTSTS): u.GINTSTS = old_value & ~(u.GINTSTS & kGintstsClearable); break;
            case offsetof(ChipUsbOtg, DCFG): {
                // The firmware may program the new address before the status stage of the request,
                // which the computer still sends to the old one. After a change from 0 to 5,
                // address 0 is answered until the first packet to 5.
                uint32_t old_address = chip_field_get(old_value, CHIP_USB_DCFG_DAD);
                if (old_address != chip_field_get(u.DCFG, CHIP_USB_DCFG_DAD))
                    g_state.old_address = static_cast<int>(old_address);
                break;
            }
            case offsetof(ChipUsbOtg, DSTS):
            case offsetof(ChipUsbOtg, DAINT): *reg = old_value; break;
            default: break;
        }
    }
    // Delivery comes before update() so that STUP reaches the interrupt line within the same
    // write; the peer is told last, when the registers are settled.
    deliver_setup();
    update();
    changed();
    if (arm) notify();
}

void usb_read(uint32_t) { update(); }

// The peer, its context and the cable's VBUS lie outside the chip and survive. The old presence is
// kept too, so the next update() sees the device vanish (SDIS is set again) and notifies the peer.
void usb_reset() {
    std::memset(&chip_usb_otg_hs, 0, sizeof(chip_usb_otg_hs));
    chip_usb_otg_hs.DCTL = CHIP_USB_DCTL_SDIS;
    chip_usb_otg_hs.GRSTCTL = CHIP_USB_GRSTCTL_AHBIDL;
    const ChipUsbHostPeer* peer = g_state.peer;
    void* context = g_state.context;
    bool vbus = g_state.vbus;
    bool was_present = g_state.present;
    g_state = State{};
    g_state.peer = peer;
    g_state.context = context;
    g_state.vbus = vbus;
    g_state.present = was_present;
    disable_endpoints();
    changed();
}

struct Setup {
    Setup() { bus_reset_register(&chip_rcc.AHB2RSTR1, kOtgClock, usb_reset); }
};
Setup g_setup;

ModelRegistration usb_model(&chip_usb_otg_hs, sizeof(chip_usb_otg_hs), {usb_read, usb_write, usb_reset, usb_clocked});

// Whether a packet to this address and endpoint reaches an endpoint of the device.
bool reaches(uint8_t address, uint8_t endpoint, const ChipUsbOtgEndpoint& ep) {
    if (!g_state.present || g_state.reset_active || g_state.suspended || endpoint >= CHIP_USB_ENDPOINTS) return false;
    // Not a pure test: a packet to the current address retires the old one for good.
    uint32_t current = chip_field_get(regs().DCFG, CHIP_USB_DCFG_DAD);
    if (address == current) {
        g_state.old_address = -1;
    } else if (static_cast<int>(address) != g_state.old_address) {
        return false;
    }
    return endpoint == 0 || (ep.CTL & CHIP_USB_EPCTL_USBAEP);
}

bool ready(const ChipUsbOtgEndpoint& ep) {
    return (regs().GAHBCFG & CHIP_USB_GAHBCFG_DMAEN) && (ep.CTL & CHIP_USB_EPCTL_EPENA) &&
           !(ep.CTL & CHIP_USB_EPCTL_NAKSTS);
}

// OUT endpoints also start NAKing, so the firmware must give CNAK along with the next enable; for
// IN, clearing EPENA is enough to stop further data.
void complete(ChipUsbOtgEndpoint& ep, bool out) {
    ep.CTL &= ~CHIP_USB_EPCTL_EPENA;
    if (out) ep.CTL |= CHIP_USB_EPCTL_NAKSTS;
    ep.INT |= CHIP_USB_EPINT_XFRC;
}

// STALL is tested before readiness, so a halted endpoint stalls even when it is not enabled. With
// 512-byte packets, XFRSIZ 1000 and PKTCNT 2 send 512 and then 488 bytes.
ChipUsbHostResult in_token(uint8_t address, uint8_t endpoint, uint8_t* data, size_t capacity, size_t* size) {
    *size = 0;
    if (endpoint >= CHIP_USB_ENDPOINTS) return ChipUsbHostNoResponse;
    ChipUsbOtgEndpoint& ep = regs().IN[endpoint];
    if (!reaches(address, endpoint, ep)) return ChipUsbHostNoResponse;
    if (ep.CTL & CHIP_USB_EPCTL_STALL) return ChipUsbHostStall;
    if (!ready(ep)) return ChipUsbHostNak;
    uint32_t mps = max_packet(endpoint, ep.CTL);
    uint32_t packets = chip_field_get(ep.TSIZ, CHIP_USB_TSIZ_PKTCNT);
    if (mps == 0 || tx_fifo_bytes(endpoint) < mps || packets == 0) return ChipUsbHostNak;
    uint32_t rest = chip_field_get(ep.TSIZ, CHIP_USB_TSIZ_XFRSIZ);
    uint32_t chunk = rest < mps ? rest : mps;
    // Returns before any register changes, so the packet remains available for another token.
    if (chunk > capacity) return ChipUsbHostNoResponse;
    if (chunk) std::memcpy(data, reinterpret_cast<const void*>(ep.DMA), chunk);
    ep.DMA += chunk;
    packets--;
    ep.TSIZ = (ep.TSIZ & ~(CHIP_USB_TSIZ_XFRSIZ | CHIP_USB_TSIZ_PKTCNT)) |
              chip_field_make(CHIP_USB_TSIZ_XFRSIZ, rest - chunk) | chip_field_make(CHIP_USB_TSIZ_PKTCNT, packets);
    // The packet count alone ends the transfer: XFRSIZ 1024 with PKTCNT 1 completes after 512
    // bytes and leaves 512 in XFRSIZ.
    if (packets == 0) complete(ep, false);
    *size = chunk;
    return ChipUsbHostAck;
}

ChipUsbHostResult out_packet(uint8_t address, uint8_t endpoint, const uint8_t* data, size_t size) {
    if (endpoint >= CHIP_USB_ENDPOINTS) return ChipUsbHostNoResponse;
    ChipUsbOtgEndpoint& ep = regs().OUT[endpoint];
    if (!reaches(address, endpoint, ep)) return ChipUsbHostNoResponse;
    if (ep.CTL & CHIP_USB_EPCTL_STALL) return ChipUsbHostStall;
    if (!ready(ep)) return ChipUsbHostNak;
    uint32_t mps = max_packet(endpoint, ep.CTL);
    uint32_t rest = chip_field_get(ep.TSIZ, CHIP_USB_TSIZ_XFRSIZ);
    uint32_t packets = chip_field_get(ep.TSIZ, CHIP_USB_TSIZ_PKTCNT);
    if (packets == 0) return ChipUsbHostNak;
    // Refused whole, before copying, so a packet cannot run past the length the firmware
    // programmed.
    if (size > mps || size > rest) return ChipUsbHostNoResponse;
    if (size) std::memcpy(reinterpret_cast<void*>(ep.DMA), data, size);
    ep.DMA += size;
    packets--;
    ep.TSIZ = (ep.TSIZ & ~(CHIP_USB_TSIZ_XFRSIZ | CHIP_USB_TSIZ_PKTCNT)) |
              chip_field_make(CHIP_USB_TSIZ_XFRSIZ, rest - static_cast<uint32_t>(size)) |
              chip_field_make(CHIP_USB_TSIZ_PKTCNT, packets);
    // A short packet, including an empty one, ends the transfer early. With XFRSIZ 1024 and
    // 512-byte packets, receiving 512 and then 100 leaves 412, from which the firmware can work
    // out 612 bytes received.
    if (size < mps || packets == 0) complete(ep, true);
    return ChipUsbHostAck;
}

}  // namespace
}  // namespace chip

using namespace chip;

extern "C" {

// Attaching sends no notice, so a new peer has to ask whether a device is already present.
void chip_usb_host_attach(const ChipUsbHostPeer* peer, void* context) {
    HostAccess access;
    g_state.peer = peer;
    g_state.context = context;
}

bool chip_usb_host_device_present(void) {
    HostAccess access;
    return present();
}

// Expects a call with active true and then one with false; ending a reset that was not started
// changes no speed and returns false. High speed needs both the computer's consent and DCFG DSPD
// 0, read at the end of the reset.
bool chip_usb_host_bus_reset(bool active, bool host_high_speed) {
    HostAccess access;
    ChipUsbOtg& u = regs();
    bool high_speed = false;
    if (!present()) {
        g_state.reset_active = false;
        return false;
    }
    if (active) {
        g_state.reset_active = true;
        g_state.suspended = false;
        g_state.setup_pending = false;
        g_state.old_address = -1;
        u.DCFG &= ~CHIP_USB_DCFG_DAD;
        u.DSTS &= ~CHIP_USB_DSTS_SUSPSTS;
        disable_endpoints();
        u.GINTSTS |= CHIP_USB_GINTSTS_USBRST;
    } else if (g_state.reset_active) {
        g_state.reset_active = false;
        high_speed = host_high_speed && chip_field_get(u.DCFG, CHIP_USB_DCFG_DSPD) == 0;
        u.DSTS = (u.DSTS & ~CHIP_USB_DSTS_ENUMSPD) | chip_field_make(CHIP_USB_DSTS_ENUMSPD, high_speed ? 0 : 1);
        u.GINTSTS |= CHIP_USB_GINTSTS_ENUMDNE;
    }
    update();
    return high_speed;
}

// Acknowledged even if the firmware is not ready for it; a second setup arriving before delivery
// overwrites the first.
ChipUsbHostResult chip_usb_host_setup(uint8_t address, const uint8_t setup[8]) {
    HostAccess access;
    ChipUsbOtg& u = regs();
    if (!reaches(address, 0, u.OUT[0])) return ChipUsbHostNoResponse;
    std::memcpy(g_state.setup, setup, sizeof(g_state.setup));
    g_state.setup_pending = true;
    u.IN[0].CTL &= ~CHIP_USB_EPCTL_STALL;
    u.OUT[0].CTL &= ~CHIP_USB_EPCTL_STALL;
    deliver_setup();
    update();
    return ChipUsbHostAck;
}

ChipUsbHostResult chip_usb_host_in(uint8_t address, uint8_t endpoint, uint8_t* data, size_t capacity, size_t* size) {
    HostAccess access;
    ChipUsbHostResult result = in_token(address, endpoint, data, capacity, size);
    update();
    return result;
}

ChipUsbHostResult chip_usb_host_out(uint8_t address, uint8_t endpoint, const uint8_t* data, size_t size) {
    HostAccess access;
    ChipUsbHostResult result = out_packet(address, endpoint, data, size);
    update();
    return result;
}

void chip_usb_host_set_suspended(bool suspended) {
    HostAccess access;
    ChipUsbOtg& u = regs();
    // Repeating the current state is ignored, so each change raises its interrupt flag once.
    if (!present() || suspended == g_state.suspended) return;
    g_state.suspended = suspended;
    if (suspended) {
        u.DSTS |= CHIP_USB_DSTS_SUSPSTS;
        u.GINTSTS |= CHIP_USB_GINTSTS_USBSUSP;
    } else {
        u.DSTS &= ~CHIP_USB_DSTS_SUSPSTS;
        u.GINTSTS |= CHIP_USB_GINTSTS_WKUPINT;
    }
    update();
}

// The level is remembered even while the override hides it; update() notifies the peer if it
// changes the device's presence.
void chip_usb_host_set_vbus(bool present_on_cable) {
    HostAccess access;
    g_state.vbus = present_on_cable;
    update();
}

}  // extern "C"
