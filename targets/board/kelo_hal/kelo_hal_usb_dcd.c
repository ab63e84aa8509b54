/* The device stack's controller driver for the OTG HS controller, in buffer DMA mode.
 *
 * Endpoint 0 OUT stays armed for setup packets (three setup slots) whenever it carries no data stage,
 * so a setup is never refused for want of a buffer. Every IN endpoint gets a TX FIFO of one max packet
 * behind the RX FIFO and endpoint 0's. */
#include "kelo_hal_usb_dcd.h"

#include <chip.h>
#include <string.h>

#include "device/dcd.h"
#include "kelo_check.h"
#include "kelo_kernel.h"

/* FIFO RAM is counted in 32-bit words: 0 to 511 receive, 512 to 527 serve endpoint 0 IN (16 words,
   one packet of 64 bytes), and the other IN endpoints are placed from word 528 on. */
#define DCD_RX_FIFO_WORDS 512u
#define DCD_EP0_FIFO_WORDS 16u
#define DCD_EP0_SIZE 64u
#define DCD_SETUP_SLOTS 3u

/* The transfer last started on one endpoint direction. The total is kept so that the completion
   interrupt can work out the byte count. A max_packet of 0 marks the direction as closed, and
   dcd_edpt_xfer refuses it. */
typedef struct {
    uint8_t* buffer;
    uint16_t total;
    uint16_t max_packet;
} DcdTransfer;

typedef struct {
    DcdTransfer transfers[CHIP_USB_ENDPOINTS][2]; /* [number][direction: 0 OUT, 1 IN] */
    uint32_t fifo_next;                           /* next free word of FIFO RAM */
    uint32_t setup[2 * DCD_SETUP_SLOTS];          /* word aligned for the DMA */
    bool ep0_out_data;                            /* endpoint 0 OUT carries a data or status stage */
} DcdState;

/* Shared by the dcd_* calls and the interrupt handler. */
static DcdState dcd;

static ChipUsbOtg* usb(void) {
    return CHIP_USB_OTG_HS;
}

/* An empty transfer still takes one zero-length packet. With 64-byte packets, 0 bytes give 1, 64
   give 1 and 65 give 2. max_packet must not be 0; dcd_edpt_xfer checks that first. */
static uint32_t dcd_packets(uint32_t total, uint32_t max_packet) {
    return total == 0 ? 1u : (total + max_packet - 1u) / max_packet;
}

/* Endpoint 0 OUT waits for the next setup packet. */
static void dcd_arm_setup(void) {
    ChipUsbOtgEndpoint* out0 = &usb()->OUT[0];
    dcd.ep0_out_data = false;
    /* Three setups of 8 bytes make 24 bytes, exactly the six words of dcd.setup. Size and address
       have to be in place before EPENA hands the endpoint to the controller. */
    chip_reg_write(&out0->TSIZ, chip_field_make(CHIP_USB_TSIZ_STUPCNT, DCD_SETUP_SLOTS) |
                                    chip_field_make(CHIP_USB_TSIZ_PKTCNT, 1) |
                                    chip_field_make(CHIP_USB_TSIZ_XFRSIZ, 8u * DCD_SETUP_SLOTS));
    chip_reg_write_address(&out0->DMA, (uintptr_t)dcd.setup);
    /* CNAK is left out: a NAK in force goes on holding back data packets, while setup packets are
       accepted regardless of it. */
    chip_reg_set_bits(&out0->CTL, CHIP_USB_EPCTL_EPENA);
}

/* Puts the device back to address 0 with endpoint 0 alone in use. Clearing the transfers makes
   dcd_edpt_xfer refuse every other endpoint until dcd_edpt_open has run for it again. */
static void dcd_bus_reset(void) {
    ChipUsbOtg* u = usb();
    chip_reg_clear_bits(&u->DCFG, CHIP_USB_DCFG_DAD);
    for(uint32_t ep = 0; ep < CHIP_USB_ENDPOINTS; ep++) {
        chip_reg_set_bits(&u->OUT[ep].CTL, CHIP_USB_EPCTL_SNAK);
        if(ep) {
            chip_reg_clear_bits(&u->OUT[ep].CTL, CHIP_USB_EPCTL_USBAEP | CHIP_USB_EPCTL_STALL);
            chip_reg_clear_bits(&u->IN[ep].CTL, CHIP_USB_EPCTL_USBAEP | CHIP_USB_EPCTL_STALL);
        }
    }
    memset(dcd.transfers, 0, sizeof(dcd.transfers));
    dcd.fifo_next = DCD_RX_FIFO_WORDS + DCD_EP0_FIFO_WORDS;
    /* IN endpoints use bits 0 to 15 and OUT endpoints bits 16 to 31, so this leaves both
       directions of endpoint 0 unmasked. */
    chip_reg_write(&u->DAINTMSK, (1u << 0) | (1u << 16));
    /* Endpoint 0 is 64 bytes at both speeds (MPSIZ 0). */
    chip_reg_clear_bits(&u->IN[0].CTL, CHIP_USB_EPCTL_MPSIZ | CHIP_USB_EPCTL_STALL);
    chip_reg_clear_bits(&u->OUT[0].CTL, CHIP_USB_EPCTL_MPSIZ | CHIP_USB_EPCTL_STALL);
    /* The memset above wiped these too; endpoint 0 never passes through dcd_edpt_open, so without
       them its transfers would be refused. */
    dcd.transfers[0][0].max_packet = DCD_EP0_SIZE;
    dcd.transfers[0][1].max_packet = DCD_EP0_SIZE;
    dcd_arm_setup();
}

/* Resets and configures the controller, then connects to the bus. The clocks and PHY from
   kelo_hal_usb_init must be running, since both loops wait for the controller to answer. The
   global interrupt gate stays closed here: GAHBCFG is written with DMAEN alone, and dcd_int_enable
   opens the gate later. */
bool dcd_init(uint8_t rhport, const tusb_rhport_init_t* rh_init) {
    (void)rhport;
    ChipUsbOtg* u = usb();
    /* Forces the device role, so that it does not depend on an ID pin. */
    chip_reg_set_bits(&u->GUSBCFG, CHIP_USB_GUSBCFG_FDMOD);
    /* The bus master side has to be idle before the core reset; CSRST then clears itself when the
       reset is done. The settings below come after it because the reset would undo them. */
    while(!chip_reg_is_set(&u->GRSTCTL, CHIP_USB_GRSTCTL_AHBIDL)) {
    }
    chip_reg_set_bits(&u->GRSTCTL, CHIP_USB_GRSTCTL_CSRST);
    while(chip_reg_read(&u->GRSTCTL) & CHIP_USB_GRSTCTL_CSRST) {
    }
    chip_reg_write(&u->GAHBCFG, CHIP_USB_GAHBCFG_DMAEN);
    /* No init data, high speed and auto all select high speed (0); any other request selects full
       speed (1). */
    bool high_speed = rh_init == NULL || rh_init->speed == TUSB_SPEED_HIGH || rh_init->speed == TUSB_SPEED_AUTO;
    chip_reg_modify(&u->DCFG, CHIP_USB_DCFG_DSPD, chip_field_make(CHIP_USB_DCFG_DSPD, high_speed ? 0 : 1));
    chip_reg_write(&u->GRXFSIZ, DCD_RX_FIFO_WORDS);
    chip_reg_write(&u->DIEPTXF0, chip_field_make(CHIP_USB_FIFO_START, DCD_RX_FIFO_WORDS) |
                                     chip_field_make(CHIP_USB_FIFO_DEPTH, DCD_EP0_FIFO_WORDS));
    /* FIFO number 0x10 flushes all TX FIFOs at once. */
    chip_reg_write(&u->GRSTCTL, chip_field_make(CHIP_USB_GRSTCTL_TXFNUM, 0x10) | CHIP_USB_GRSTCTL_TXFFLSH |
                                    CHIP_USB_GRSTCTL_RXFFLSH);
    chip_reg_write(&u->DIEPMSK, CHIP_USB_EPINT_XFRC);
    chip_reg_write(&u->DOEPMSK, CHIP_USB_EPINT_XFRC | CHIP_USB_EPINT_STUP);
    /* Flags are cleared by writing ones, so old events are dropped before their sources are
       unmasked. */
    chip_reg_write(&u->GINTSTS, 0xFFFFFFFFu);
    chip_reg_write(&u->GINTMSK, CHIP_USB_GINTSTS_USBRST | CHIP_USB_GINTSTS_ENUMDNE | CHIP_USB_GINTSTS_USBSUSP |
                                    CHIP_USB_GINTSTS_WKUPINT | CHIP_USB_GINTSTS_IEPINT | CHIP_USB_GINTSTS_OEPINT);
    dcd.fifo_next = DCD_RX_FIFO_WORDS + DCD_EP0_FIFO_WORDS;
    /* Comes last, because the host may start a bus reset as soon as it sees the device. */
    dcd_connect(rhport);
    return true;
}

/* Opens only the controller's global gate; the sources chosen in GINTMSK stay as they are. An
   event latched while the gate was closed is delivered once it opens. */
void dcd_int_enable(uint8_t rhport) {
    (void)rhport;
    chip_reg_modify_exclusive(&usb()->GAHBCFG, 0, CHIP_USB_GAHBCFG_GINTMSK);
}

void dcd_int_disable(uint8_t rhport) {
    (void)rhport;
    chip_reg_modify_exclusive(&usb()->GAHBCFG, CHIP_USB_GAHBCFG_GINTMSK, 0);
}

void dcd_connect(uint8_t rhport) {
    (void)rhport;
    chip_reg_clear_bits(&usb()->DCTL, CHIP_USB_DCTL_SDIS);
}

void dcd_disconnect(uint8_t rhport) {
    (void)rhport;
    chip_reg_set_bits(&usb()->DCTL, CHIP_USB_DCTL_SDIS);
}

void dcd_set_address(uint8_t rhport, uint8_t dev_addr) {
    chip_reg_modify(&usb()->DCFG, CHIP_USB_DCFG_DAD, chip_field_make(CHIP_USB_DCFG_DAD, dev_addr));
    /* The status stage goes out at the old address; the controller still answers it there. */
    dcd_edpt_xfer(rhport, tu_edpt_addr(0, TUSB_DIR_IN), NULL, 0);
}

void dcd_remote_wakeup(uint8_t rhport) {
    (void)rhport;
}

void dcd_sof_enable(uint8_t rhport, bool en) {
    (void)rhport;
    (void)en;
}

/* Endpoint 0 is refused because dcd_bus_reset sets it up. An IN endpoint also fails when its FIFO
   no longer fits, and nothing has been written to the controller by then. FIFO words are handed
   out upwards and are not given back one endpoint at a time. */
bool dcd_edpt_open(uint8_t rhport, tusb_desc_endpoint_t const* desc_ep) {
    (void)rhport;
    ChipUsbOtg* u = usb();
    uint8_t number = tu_edpt_number(desc_ep->bEndpointAddress);
    uint8_t dir = tu_edpt_dir(desc_ep->bEndpointAddress);
    uint16_t max_packet = tu_edpt_packet_size(desc_ep);
    if(number == 0 || number >= CHIP_USB_ENDPOINTS) return false;
    uint32_t type = desc_ep->bmAttributes.xfer;
    /* SD0PID starts the endpoint at DATA0, and SNAK keeps it refusing data until dcd_edpt_xfer
       arms it. */
    uint32_t ctl = CHIP_USB_EPCTL_USBAEP | chip_field_make(CHIP_USB_EPCTL_EPTYP, type) |
                   chip_field_make(CHIP_USB_EPCTL_MPSIZ, max_packet) | CHIP_USB_EPCTL_SD0PID | CHIP_USB_EPCTL_SNAK;
    if(dir == TUSB_DIR_IN) {
        /* Rounded up to whole words: 512 bytes take 128 words, 10 bytes take 3. A 512-byte
           endpoint opened first occupies words 528 to 655. */
        uint32_t words = (max_packet + 3u) / 4u;
        if(dcd.fifo_next + words > CHIP_USB_FIFO_WORDS) return false;
        /* The array begins with endpoint 1, hence the minus one; endpoint 0 has its own register,
           DIEPTXF0. */
        chip_reg_write(&u->DIEPTXF[number - 1], chip_field_make(CHIP_USB_FIFO_START, dcd.fifo_next) |
                                                    chip_field_make(CHIP_USB_FIFO_DEPTH, words));
        dcd.fifo_next += words;
        /* Ties the endpoint to the FIFO of the same number that was sized just above. */
        ctl |= chip_field_make(CHIP_USB_EPCTL_TXFNUM, number);
        chip_reg_write(&u->IN[number].CTL, ctl);
        chip_reg_modify(&u->DAINTMSK, 0, 1u << number);
    } else {
        chip_reg_write(&u->OUT[number].CTL, ctl);
        chip_reg_modify(&u->DAINTMSK, 0, 1u << (16 + number));
    }
    dcd.transfers[number][dir].max_packet = max_packet;
    return true;
}

/* Keeps the endpoint's FIFO words reserved; dcd_edpt_close_all is what rewinds the allocation. */
static void dcd_edpt_close(uint8_t rhport, uint8_t ep_addr) {
    (void)rhport;
    uint8_t number = tu_edpt_number(ep_addr);
    uint8_t dir = tu_edpt_dir(ep_addr);
    if(number == 0 || number >= CHIP_USB_ENDPOINTS) return;
    ChipUsbOtgEndpoint* ep = dir == TUSB_DIR_IN ? &usb()->IN[number] : &usb()->OUT[number];
    /* A disable request makes sense only while a transfer is armed. */
    if(chip_reg_read(&ep->CTL) & CHIP_USB_EPCTL_EPENA) chip_reg_set_bits(&ep->CTL, CHIP_USB_EPCTL_EPDIS);
    chip_reg_clear_bits(&ep->CTL, CHIP_USB_EPCTL_USBAEP);
    chip_reg_modify(&usb()->DAINTMSK, 1u << (dir == TUSB_DIR_IN ? number : 16 + number), 0);
    dcd.transfers[number][dir] = (DcdTransfer){0};
}

void dcd_edpt_close_all(uint8_t rhport) {
    for(uint8_t number = 1; number < CHIP_USB_ENDPOINTS; number++) {
        dcd_edpt_close(rhport, tu_edpt_addr(number, TUSB_DIR_OUT));
        dcd_edpt_close(rhport, tu_edpt_addr(number, TUSB_DIR_IN));
    }
    /* Rewinding is valid because the loop has just closed every IN endpoint above 0; with one
       still open, the next FIFO could overlap it. */
    dcd.fifo_next = DCD_RX_FIFO_WORDS + DCD_EP0_FIFO_WORDS;
}

/* No isochronous endpoints on this device. */
bool dcd_edpt_iso_alloc(uint8_t rhport, uint8_t ep_addr, uint16_t largest_packet_size) {
    (void)rhport;
    (void)ep_addr;
    (void)largest_packet_size;
    return false;
}

bool dcd_edpt_iso_activate(uint8_t rhport, tusb_desc_endpoint_t const* desc_ep) {
    (void)rhport;
    (void)desc_ep;
    return false;
}

/* Arms the whole transfer at once; the controller splits it into packets and the interrupt handler
   reports its end. The buffer must stay valid until then, since the DMA works on it directly. */
bool dcd_edpt_xfer(uint8_t rhport, uint8_t ep_addr, uint8_t* buffer, uint16_t total_bytes) {
    (void)rhport;
    uint8_t number = tu_edpt_number(ep_addr);
    uint8_t dir = tu_edpt_dir(ep_addr);
    if(number >= CHIP_USB_ENDPOINTS) return false;
    DcdTransfer* transfer = &dcd.transfers[number][dir];
    if(transfer->max_packet == 0) return false;
    /* The interrupt handler rewrites endpoint 0's registers and ep0_out_data through
       dcd_arm_setup. An interrupt between the writes below could pair the size of one transfer
       with the address of another. */
    __KeloCriticalInfo critical = __kelo_critical_enter();
    transfer->buffer = buffer;
    transfer->total = total_bytes;
    /* For example, 1000 bytes in 512-byte packets are programmed as 2 packets. */
    uint32_t tsiz = chip_field_make(CHIP_USB_TSIZ_XFRSIZ, total_bytes) |
                    chip_field_make(CHIP_USB_TSIZ_PKTCNT, dcd_packets(total_bytes, transfer->max_packet));
    ChipUsbOtgEndpoint* ep;
    if(dir == TUSB_DIR_IN) {
        ep = &usb()->IN[number];
    } else {
        ep = &usb()->OUT[number];
        if(number == 0) {
            /* A setup may still come instead of the data: keep its slots. */
            tsiz |= chip_field_make(CHIP_USB_TSIZ_STUPCNT, DCD_SETUP_SLOTS);
            dcd.ep0_out_data = true;
        }
    }
    chip_reg_write(&ep->TSIZ, tsiz);
    chip_reg_write_address(&ep->DMA, (uintptr_t)buffer);
    /* EPENA starts the transfer, so it follows the size and address; CNAK lifts the NAK left by
       opening the endpoint. */
    chip_reg_set_bits(&ep->CTL, CHIP_USB_EPCTL_EPENA | CHIP_USB_EPCTL_CNAK);
    __kelo_critical_exit(critical);
    return true;
}

void dcd_edpt_stall(uint8_t rhport, uint8_t ep_addr) {
    (void)rhport;
    uint8_t number = tu_edpt_number(ep_addr);
    if(number >= CHIP_USB_ENDPOINTS) return;
    ChipUsbOtgEndpoint* ep = tu_edpt_dir(ep_addr) == TUSB_DIR_IN ? &usb()->IN[number] : &usb()->OUT[number];
    /* An armed transfer on another endpoint is disabled together with the stall. Endpoint 0 is
       exempt and its OUT side is armed again below, because the next setup packet must still get
       through. */
    uint32_t disable = (chip_reg_read(&ep->CTL) & CHIP_USB_EPCTL_EPENA) && number != 0 ? CHIP_USB_EPCTL_EPDIS : 0;
    chip_reg_set_bits(&ep->CTL, CHIP_USB_EPCTL_STALL | disable);
    if(number == 0 && tu_edpt_dir(ep_addr) == TUSB_DIR_OUT) dcd_arm_setup();
}

void dcd_edpt_clear_stall(uint8_t rhport, uint8_t ep_addr) {
    (void)rhport;
    uint8_t number = tu_edpt_number(ep_addr);
    if(number >= CHIP_USB_ENDPOINTS) return;
    ChipUsbOtgEndpoint* ep = tu_edpt_dir(ep_addr) == TUSB_DIR_IN ? &usb()->IN[number] : &usb()->OUT[number];
    /* Clearing a halt also restarts the data toggle at DATA0, as the USB standard requires;
       otherwise host and device could disagree on the next packet. */
    chip_reg_modify(&ep->CTL, CHIP_USB_EPCTL_STALL, CHIP_USB_EPCTL_SD0PID);
}

/* setup points to the copy made by dcd_int_handler, or is NULL when no setup arrived; only
   endpoint 0 uses it. */
static void dcd_out_interrupt(uint8_t rhport, uint32_t number, const uint8_t* setup) {
    ChipUsbOtgEndpoint* ep = &usb()->OUT[number];
    uint32_t flags = chip_reg_read(&ep->INT);
    /* Writing back just the flags that were read leaves alone any that arrive in between. */
    chip_reg_write(&ep->INT, flags);
    if(number == 0 && (flags & CHIP_USB_EPINT_STUP) && setup) {
        /* Arming first is fine for the data, since the setup is already a copy outside the DMA
           buffer. The return keeps a completion flag read along with the setup from being reported
           as a data transfer. */
        dcd_arm_setup();
        dcd_event_setup_received(rhport, setup, true);
        return;
    }
    if(flags & CHIP_USB_EPINT_XFRC) {
        DcdTransfer* transfer = &dcd.transfers[number][0];
        /* XFRSIZ counts down the bytes not received: 512 requested and a short packet of 100 leave
           412, so 100 are done. If the remainder is not below the total, 0 is reported instead of
           wrapping around. This must be read before dcd_arm_setup overwrites TSIZ. */
        uint32_t left = chip_field_get(chip_reg_read(&ep->TSIZ), CHIP_USB_TSIZ_XFRSIZ);
        uint32_t done = transfer->total > left ? transfer->total - left : 0;
        if(number == 0) dcd_arm_setup();
        dcd_event_xfer_complete(rhport, tu_edpt_addr((uint8_t)number, TUSB_DIR_OUT), done, XFER_RESULT_SUCCESS, true);
    }
}

static void dcd_in_interrupt(uint8_t rhport, uint32_t number) {
    ChipUsbOtgEndpoint* ep = &usb()->IN[number];
    uint32_t flags = chip_reg_read(&ep->INT);
    chip_reg_write(&ep->INT, flags);
    if(flags & CHIP_USB_EPINT_XFRC) {
        DcdTransfer* transfer = &dcd.transfers[number][1];
        /* With ep0_out_data set, the stack has already armed an OUT stage, and arming for a setup
           would overwrite its size and address. */
        if(number == 0 && !dcd.ep0_out_data) dcd_arm_setup();
        /* An IN transfer completes only after all its packets have gone out, so the full total is
           reported. */
        dcd_event_xfer_complete(rhport, tu_edpt_addr((uint8_t)number, TUSB_DIR_IN), transfer->total,
                                XFER_RESULT_SUCCESS, true);
    }
}

/* Takes only the unmasked events, with the bus reset first so that the state is fresh before the
   later events are handed on. */
void dcd_int_handler(uint8_t rhport) {
    ChipUsbOtg* u = usb();
    uint32_t status = chip_reg_read(&u->GINTSTS) & chip_reg_read(&u->GINTMSK);
    if(status & CHIP_USB_GINTSTS_USBRST) {
        chip_reg_write(&u->GINTSTS, CHIP_USB_GINTSTS_USBRST);
        dcd_bus_reset();
    }
    if(status & CHIP_USB_GINTSTS_ENUMDNE) {
        chip_reg_write(&u->GINTSTS, CHIP_USB_GINTSTS_ENUMDNE);
        /* The stack hears of the reset here, not at USBRST, because the negotiated speed is known
           only now. Speed code 0 is high speed; the others are reported as full speed. */
        uint32_t speed = chip_field_get(chip_reg_read(&u->DSTS), CHIP_USB_DSTS_ENUMSPD);
        dcd_event_bus_reset(rhport, speed == 0 ? TUSB_SPEED_HIGH : TUSB_SPEED_FULL, true);
    }
    if(status & CHIP_USB_GINTSTS_USBSUSP) {
        chip_reg_write(&u->GINTSTS, CHIP_USB_GINTSTS_USBSUSP);
        dcd_event_bus_signal(rhport, DCD_EVENT_SUSPEND, true);
    }
    if(status & CHIP_USB_GINTSTS_WKUPINT) {
        chip_reg_write(&u->GINTSTS, CHIP_USB_GINTSTS_WKUPINT);
        dcd_event_bus_signal(rhport, DCD_EVENT_RESUME, true);
    }
    /* These two bits only summarise the endpoint flags and are not written back; they drop once
       the endpoint handlers clear their own flags. */
    if(status & (CHIP_USB_GINTSTS_OEPINT | CHIP_USB_GINTSTS_IEPINT)) {
        uint32_t daint = chip_reg_read(&u->DAINT) & chip_reg_read(&u->DAINTMSK);
        /* A new setup sits just below where the DMA of OUT endpoint 0 stopped: take it before an IN
         * completion arms that endpoint again. */
        uint8_t setup[8];
        bool has_setup = (daint & (1u << 16)) && (chip_reg_read(&u->OUT[0].INT) & CHIP_USB_EPINT_STUP);
        /* The DMA address has moved past the packet: after one setup it is dcd.setup plus 8 bytes,
           so the copy starts at offset 0; after two it starts at 8 and takes the later one. */
        if(has_setup) memcpy(setup, (const uint8_t*)chip_reg_read_address(&u->OUT[0].DMA) - 8, sizeof(setup));
        /* IN completions first: a control read's data stage ends before its status stage, and the
         * status stage of one request before the setup of the next. */
        for(uint32_t number = 0; number < CHIP_USB_ENDPOINTS; number++) {
            if(daint & (1u << number)) dcd_in_interrupt(rhport, number);
        }
        for(uint32_t number = 0; number < CHIP_USB_ENDPOINTS; number++) {
            if(daint & (1u << (16 + number))) dcd_out_interrupt(rhport, number, has_setup ? setup : NULL);
        }
    }
}

/* Fits the callback type of kelo_hal_usb_set_irq; the context is unused because there is one
   controller, port 0. */
void kelo_hal_usb_dcd_isr(void* context) {
    (void)context;
    dcd_int_handler(0);
}
