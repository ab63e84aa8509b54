/*
 * Negotiates power as a USB PD sink over the UCPD peripheral. The interrupt handler collects CC
 * line changes and received messages, acknowledges messages itself and posts events to a queue;
 * timers and the public functions post to the same queue. power_usb_pd_msg_handler takes the
 * events out and runs the protocol: it parses the source's offers, sends requests and reports the
 * resulting voltage and current to the power service. The start event has to be handled before
 * requests take effect. The capability table is guarded by a mutex, and the one transmitter is
 * guarded by a semaphore that the interrupt gives back.
 */
#include "power_usb_pd.h"

#include <chip.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_dma.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"
#include "kelo_timer.h"

#define TAG "UsbPD"

/* Puts use a zero timeout, so a full queue loses the new event instead of blocking the sender. */
#define PD_QUEUE_SIZE 16U
/* Also the shortest regular interval between CC reports, because the interrupt switches the
   detectors off until the next poll. */
#define PD_CC_POLL_MS 500U
/* A PPS source expects to be asked again regularly or it ends the contract; the request is
   repeated at this interval. */
#define PD_PPS_KEEP_ALIVE_MS 10000U
#define PD_TX_WAIT_MS 100U
#define PD_FIRST_TYPEC_EVENT_US 10000U
/* Holds the longest message handled here: a 2-byte header and 7 objects of 4 bytes make 30. */
#define PD_BUFFER_SIZE 32U
#define PD_DEFAULT_MV 5000U
/* Offers above this are cut down to it in pd_parse_capabilities, so a 5 A profile is stored as
   3000 mA. */
#define PD_MAX_CURRENT_MA 3000U

/* Message header fields. */
#define PD_HEADER_TYPE(h) ((h)&0x1FU)
#define PD_HEADER_DFP (1U << 5)
#define PD_HEADER_REVISION(h) (((h) >> 6) & 3U)
#define PD_HEADER_SOURCE (1U << 8)
#define PD_HEADER_ID(h) (((h) >> 9) & 7U)
#define PD_HEADER_OBJECTS(h) (((h) >> 12) & 7U)
#define PD_HEADER_EXTENDED (1U << 15)
/* The header field counts from zero: 0 is revision 1.0, 1 is 2.0 and 2 is 3.0. */
#define PD_REVISION_3_0 2U

/* Message types. */
#define PD_CTRL_GOOD_CRC 1U
#define PD_CTRL_ACCEPT 3U
#define PD_CTRL_REJECT 4U
#define PD_CTRL_PS_RDY 6U
#define PD_CTRL_GET_SINK_CAP 8U
#define PD_CTRL_NOT_SUPPORTED 16U
#define PD_DATA_SOURCE_CAPABILITIES 1U
#define PD_DATA_REQUEST 2U
#define PD_DATA_SINK_CAPABILITIES 4U

/* Request data object. */
#define PD_RDO_POSITION_SHIFT 28U
#define PD_RDO_USB_COMMUNICATIONS (1U << 25)
#define PD_RDO_NO_USB_SUSPEND (1U << 24)

/* 5 V 3 A (USB communications capable) and 9 V 3 A. */
static const uint32_t pd_sink_capabilities[] = {0x0401912CU, 0x0002D12CU};

/* Sources needed only while a cable is attached. CC changes and hard resets are left out, so they
   stay enabled when pd_reception_off masks this group. */
#define PD_UCPD_MESSAGE_IRQS                                                                          \
    (CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGABT | \
     CHIP_UCPD_SR_TXMSGDISC)

/* CCState, RxDone, RxError and Hrst are posted by the interrupt, CCPoll and PpsKeepAlive by the
   timers, Start and Request by the public functions. */
typedef enum {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

/* Values as the peripheral reports them for a CC pin. pd_cc_state stores the pin state directly as
   the level, so the numbers must not be changed. A higher value means more current offered without
   negotiation. */
typedef enum {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

/* Queue element; event selects the member of the union that is valid. Received bytes travel inside
   it because the interrupt clears and reuses its reception buffer at once. */
typedef struct {
    uint8_t event; /* PdEventId */
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size; /* bytes received */
            uint8_t data[PD_BUFFER_SIZE];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

struct PowerUsbPd {
    Power* power;
    KeloMessageQueue* message_queue;
    KeloTimer* cc_poll_timer;
    KeloTimer* pps_keep_alive_timer;
    /* One token: taken by whoever starts a transmission, released by the interrupt when the
       peripheral reports its end. */
    KeloSemaphore* tx_idle_sem;
    /* Guards caps. The req_ fields below are outside it and are used from the queue handler alone. */
    KeloMutex* cap_mutex;
    PowerUsbPdCapability caps;
    /* The last request sent. Its position becomes the current capability on Accept, its voltage
       and current are reported on PS_RDY, and the PPS keep-alive repeats both. */
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    /* 0 when nothing is attached, otherwise 1 or 2 for the CC pin in use. */
    uint8_t cc_line;
    uint8_t cc_line_level;
    /* Both pin states packed into one number, kept by the interrupt to suppress repeated reports. */
    uint8_t cc_irq_last;
    struct {
        uint8_t size;
        uint8_t data[PD_BUFFER_SIZE];
    } rx_msg;
    /* Ordered set noted when a message begins, needed when its end arrives. */
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[PD_BUFFER_SIZE];
    uint8_t tx_len;
    uint32_t tx_ord_set;
    uint8_t tx_msg_id;
    /* Revision put into our headers, taken from the last message that qualified for an
       acknowledgement. */
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    /* Set while a keep-alive repeat is under way, so that its PS_RDY is not reported as a new
       supply. */
    bool pps_keep_alive;
};

/* Every poster runs on the power thread, which also serves the queue: waiting would wait for itself.
 * A queue that the interrupt filled drops the request. */
static bool pd_post(PowerUsbPd* pd, const PdMessage* message) {
    return kelo_message_queue_put(pd->message_queue, message, 0) == KeloStatusOk;
}

/* ---- DMA ---- */

static void pd_dma_setup(uint32_t channel, bool to_peripheral) {
    /* Fixes what stays the same between transfers: the address step on the memory side, the
       request line and the peripheral's data register. The memory address and the length are
       filled in by pd_dma_start. */
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    if(to_peripheral) {
        chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_SINC);
        chip_reg_write(&ch->CTR2,
                       chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_UCPD1_TX) | CHIP_DMA_CTR2_DREQ);
        chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_UCPD1->TXDR);
    } else {
        chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_DINC);
        chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_UCPD1_RX));
        chip_reg_write_address(&ch->CSAR, (uintptr_t)&CHIP_UCPD1->RXDR);
    }
    chip_reg_write(&ch->CCR, chip_field_make(CHIP_DMA_CCR_PRIO, 3));
}

static void pd_dma_stop(uint32_t channel) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
}

static void pd_dma_start(uint32_t channel, bool to_peripheral, void* memory, uint32_t size) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    /* The channel may still be set up for an earlier transfer, so it is reset and its flags are
       cleared before the new address and length go in. */
    pd_dma_stop(channel);
    if(to_peripheral) {
        chip_reg_write_address(&ch->CSAR, (uintptr_t)memory);
    } else {
        chip_reg_write_address(&ch->CDAR, (uintptr_t)memory);
    }
    chip_reg_write(&ch->CBR1, size);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
}

static void pd_rx_arm(PowerUsbPd* pd) {
    /* Always offers the whole buffer; how much really arrived is read from RX_PAYSZR at the end of
       the message. */
    pd_dma_start(pd->rx_dma_ch, false, pd->rx_msg.data, PD_BUFFER_SIZE);
}

/* ---- transmitting ---- */

static uint16_t pd_header(PowerUsbPd* pd, uint8_t type, uint8_t id, uint8_t objects) {
    /* Data role UFP and power role Sink are both 0. */
    return (uint16_t)(type | ((uint32_t)pd->src_rev_id << 6) | ((uint32_t)(id & 7U) << 9) |
                      ((uint32_t)(objects & 7U) << 12));
}

/* The transmitter is held: buffer to the line. */
static void pd_tx_start(PowerUsbPd* pd, uint8_t type, uint8_t id, const uint32_t* objects, uint8_t count) {
    /* A Request with id 0 in revision 3.0 is type 2, revision 2 << 6 and one object << 12, which
       gives 0x1082. A GoodCRC answering id 3 gives 0x0681. */
    uint16_t header = pd_header(pd, type, id, count);
    pd->tx_buf[0] = (uint8_t)header;
    pd->tx_buf[1] = (uint8_t)(header >> 8);
    for(uint8_t i = 0; i < count; i++) {
        /* Objects go out with the low byte first, independent of how the processor stores them.
           With count 0 the loop is skipped, so objects may be NULL. */
        for(uint8_t b = 0; b < 4; b++) pd->tx_buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    }
    pd->tx_len = (uint8_t)(2 + 4 * count);
    pd->tx_ord_set = CHIP_UCPD_ORDSET_SOP;
    /* The channel must be ready before TXSEND. tx_buf is read while the message goes out, so it
       must not be written again until the interrupt has released tx_idle_sem. */
    pd_dma_start(pd->tx_dma_ch, true, pd->tx_buf, pd->tx_len);
    chip_reg_write(&CHIP_UCPD1->TX_ORDSETR, pd->tx_ord_set);
    chip_reg_write(&CHIP_UCPD1->TX_PAYSZR, pd->tx_len);
    chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_TXSEND);
}

static void pd_send(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    /* May hold up the power thread for up to 100 ms while an earlier message or an acknowledgement
       leaves. After that the message is dropped and the caller is not told. */
    if(kelo_semaphore_acquire(pd->tx_idle_sem, kelo_ms_to_ticks(PD_TX_WAIT_MS)) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Transmitter busy, message %u dropped", type);
        return;
    }
    /* The id is not advanced here but when the source's GoodCRC arrives. */
    pd_tx_start(pd, type, pd->tx_msg_id, objects, count);
}

/* ---- interrupt ---- */

/* A message the protocol wants acknowledged: SOP from a Source/DFP, a known control or data type. */
static bool pd_needs_good_crc(uint8_t ord_set, uint16_t header) {
    if(ord_set != CHIP_UCPD_RXORDSET_TYPE_SOP) return false;
    if(!(header & PD_HEADER_SOURCE) || !(header & PD_HEADER_DFP)) return false;
    uint8_t type = PD_HEADER_TYPE(header);
    /* Control type 1 is GoodCRC itself; acknowledging it would have both sides answer each other
       without end. */
    if(PD_HEADER_OBJECTS(header) == 0) return type >= 2 && type <= 24;
    return (type >= 1 && type <= 12) || type == 15;
}

static void pd_isr(void* context) {
    PowerUsbPd* pd = context;
    ChipUcpd* ucpd = CHIP_UCPD1;
    /* One snapshot serves all the branches. pending holds the enabled flags, while the CC states
       and the error flag are read from the full sr. */
    uint32_t sr = chip_reg_read(&ucpd->SR);
    uint32_t imr = chip_reg_read(&ucpd->IMR);
    uint32_t pending = sr & imr;

    if(pending & (CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2)) {
        chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2);
        uint8_t cc1 = (uint8_t)chip_field_get(sr, CHIP_UCPD_SR_TYPEC_VSTATE_CC1);
        uint8_t cc2 = (uint8_t)chip_field_get(sr, CHIP_UCPD_SR_TYPEC_VSTATE_CC2);
        /* Detection goes quiet until the poll timer clears these bits, so a bouncing contact
           cannot flood the queue. */
        chip_reg_set_bits(&ucpd->CR, CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS);
        /* Each state is 0 to 3, so every pair gets its own number: cc1 = 3 and cc2 = 0 give 12,
           the reverse gives 3. */
        uint8_t pair = (uint8_t)(cc1 * 4U + cc2);
        if(pair != pd->cc_irq_last) {
            pd->cc_irq_last = pair;
            PdMessage message = {.event = PdEventIdCCState, .cc_state = {cc1, cc2}};
            kelo_message_queue_put(pd->message_queue, &message, 0);
        }
    }
    if(pending & CHIP_UCPD_SR_RXORDDET) {
        pd->rx_irq_ord_set = (uint8_t)(chip_reg_read(&ucpd->RX_ORDSETR) & CHIP_UCPD_RX_ORDSETR_RXORDSET);
        chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_RXORDDET);
    }
    if(pending & CHIP_UCPD_SR_RXMSGEND) {
        /* Stopped first, so that nothing more is written to the buffer while it is copied. */
        pd_dma_stop(pd->rx_dma_ch);
        chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_RXOVR);
        uint32_t size = chip_reg_read(&ucpd->RX_PAYSZR) & CHIP_UCPD_RX_PAYSZR_RXPAYSZ;
        if(sr & CHIP_UCPD_SR_RXERR) {
            PdMessage message = {.event = PdEventIdRxError};
            kelo_message_queue_put(pd->message_queue, &message, 0);
        } else {
            PdMessage message = {.event = PdEventIdRxDone};
            message.rx_done.ord_set_type = pd->rx_irq_ord_set;
            /* The size is clipped to what the buffer can hold, so the handler can rely on it as an
               upper bound. */
            message.rx_done.size = (uint8_t)(size > PD_BUFFER_SIZE ? PD_BUFFER_SIZE : size);
            memcpy(message.rx_done.data, pd->rx_msg.data, PD_BUFFER_SIZE);
            uint16_t header = (uint16_t)(pd->rx_msg.data[0] | (pd->rx_msg.data[1] << 8));
            bool posted = kelo_message_queue_put(pd->message_queue, &message, 0) == KeloStatusOk;
            /* Acknowledged only once the message is in the queue. Otherwise the source would take
               a lost message as received and not repeat it. The size check makes sure there was a
               header to judge. */
            if(posted && size >= 2 && pd_needs_good_crc(pd->rx_irq_ord_set, header)) {
                /* Stored before the acknowledgement is built, because pd_header puts this revision
                   into it. */
                pd->src_rev_id = (uint8_t)PD_HEADER_REVISION(header);
                /* Within the acknowledgement time: only when the transmitter is free right now. */
                if(kelo_semaphore_acquire(pd->tx_idle_sem, 0) == KeloStatusOk) {
                    pd_tx_start(pd, PD_CTRL_GOOD_CRC, (uint8_t)PD_HEADER_ID(header), NULL, 0);
                }
            }
        }
        /* Clear and re-arm on both the error and the good path; without it the next message would
           have no running channel. */
        memset(pd->rx_msg.data, 0, sizeof(pd->rx_msg.data));
        pd_rx_arm(pd);
    }
    if(pending & CHIP_UCPD_SR_RXHRSTDET) {
        chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_RXHRSTDET);
        PdMessage message = {.event = PdEventIdHrst};
        kelo_message_queue_put(pd->message_queue, &message, 0);
    }
    if(pending & (CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGABT | CHIP_UCPD_SR_TXMSGDISC)) {
        /* Sent, aborted and discarded all mean the transmitter is free again, so each of them
           gives the token back. Otherwise later sends would time out. */
        chip_reg_write(&ucpd->ICR,
                       CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGABT | CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXUND);
        kelo_semaphore_release(pd->tx_idle_sem);
    }
    /* Tested on sr because this flag is not enabled as an interrupt source; it is cleared when
       some other event brings us here. */
    if(sr & CHIP_UCPD_SR_HRSTSENT) chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_HRSTSENT);
}

/* ---- capabilities and requests ---- */

static uint32_t pd_passive_current(uint8_t level) {
    /* Anything other than the two higher levels, the unconnected one included, counts as 500 mA. */
    return level == PdCClineLevel3000ma ? 3000U : level == PdCClineLevel1500ma ? 1500U : 500U;
}

static void pd_caps_reset(PowerUsbPd* pd, uint32_t passive_current) {
    kelo_mutex_acquire(pd->cap_mutex, KeloWaitForever);
    /* Drops the offers and the current capability together, so a request made before new offers
       arrive finds nothing to choose. */
    memset(&pd->caps, 0, sizeof(pd->caps));
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive_current;
    kelo_mutex_release(pd->cap_mutex);
}

static void pd_reception_off(PowerUsbPd* pd) {
    chip_reg_clear_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYRXEN);
    pd_dma_stop(pd->rx_dma_ch);
    /* The flags for CC changes and hard resets remain enabled, so a new cable is still noticed. */
    chip_reg_clear_bits(&CHIP_UCPD1->IMR, PD_UCPD_MESSAGE_IRQS);
}

static void pd_line_change(PowerUsbPd* pd) {
    uint32_t passive;
    if(pd->cc_line != 0) {
        /* The receiver listens on one pin: the bit is set for CC2 and clear for CC1. */
        chip_reg_modify(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYCCSEL, pd->cc_line == 2 ? CHIP_UCPD_CR_PHYCCSEL : 0);
        pd->tx_msg_id = 0;
        /* Assumed until the first acknowledged message shows which revision the source speaks. */
        pd->src_rev_id = PD_REVISION_3_0;
        pd_rx_arm(pd);
        chip_reg_set_bits(&CHIP_UCPD1->IMR, PD_UCPD_MESSAGE_IRQS);
        passive = pd_passive_current(pd->cc_line_level);
    } else {
        pd_reception_off(pd);
        passive = 500U;
    }
    pd_caps_reset(pd, passive);
    /* Until a contract is made, the supply is 5 V with the current the CC level allows. */
    power_on_usb_pd_update(pd->power, PD_DEFAULT_MV, passive);
}

static void pd_parse_capabilities(PowerUsbPd* pd, const uint8_t* data, uint8_t count) {
    kelo_mutex_acquire(pd->cap_mutex, KeloWaitForever);
    uint8_t n = 0;
    for(uint8_t i = 0; i < count && n < POWER_PD_CAPABILITIES; i++) {
        /* Skips the 2-byte header. The caller has checked that count objects really were received. */
        const uint8_t* p = data + 2 + 4 * i;
        uint32_t w = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        PowerUsbPdCapabilityEntry* cap = &pd->caps.cap[n];
        uint32_t kind = w >> 30;
        if(kind == 0) {
            /* Units of 50 mV and 10 mA. 0x0002D12C has 180 and 300 in these fields, which gives
               9000 mV and 3000 mA. */
            cap->voltage_min = cap->voltage_max = ((w >> 10) & 0x3FFU) * 50U;
            cap->current_max = (w & 0x3FFU) * 10U;
            cap->is_fixed = true;
        } else if(kind == 3 && ((w >> 28) & 3U) == 0) {
            /* PPS range in units of 100 mV, current in units of 50 mA: fields 110, 33 and 60 mean
               3300 to 11000 mV at 3000 mA. */
            cap->voltage_max = ((w >> 17) & 0xFFU) * 100U;
            cap->voltage_min = ((w >> 8) & 0xFFU) * 100U;
            cap->current_max = (w & 0x7FU) * 50U;
            cap->is_fixed = false;
        } else {
            /* Other kinds of object are left out and take no slot in the table. */
            continue;
        }
        if(cap->current_max > PD_MAX_CURRENT_MA) cap->current_max = PD_MAX_CURRENT_MA;
        /* Position in the source's message, counted from 1. A skipped object still counts: if the
           second of three is left out, the stored ids are 1 and 3. The request must carry this
           number, not the table index. */
        cap->pdo_id = (uint8_t)(i + 1);
        n++;
    }
    /* Entries left from a longer earlier list are wiped. */
    for(uint8_t i = n; i < POWER_PD_CAPABILITIES; i++) memset(&pd->caps.cap[i], 0, sizeof(pd->caps.cap[i]));
    pd->caps.cap_number = n;
    kelo_mutex_release(pd->cap_mutex);
}

static void pd_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    kelo_mutex_acquire(pd->cap_mutex, KeloWaitForever);
    const PowerUsbPdCapabilityEntry* chosen = NULL;
    for(uint8_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCapabilityEntry* cap = &pd->caps.cap[i];
        /* A fixed profile must match the voltage exactly. The search runs on after a hit, so the
           last suitable entry wins. A current of 0 fits any entry. */
        if(cap->is_fixed && cap->voltage_min == voltage_mv && cap->current_max >= current_ma) chosen = cap;
    }
    /* PPS is considered only when no fixed profile fits. */
    if(!chosen) {
        for(uint8_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCapabilityEntry* cap = &pd->caps.cap[i];
            if(!cap->is_fixed && cap->voltage_min <= voltage_mv && voltage_mv <= cap->voltage_max &&
               cap->current_max >= current_ma) {
                chosen = cap;
            }
        }
    }
    /* Copied while the mutex is held. After the release, chosen is used just to tell whether
       anything was found. */
    PowerUsbPdCapabilityEntry cap = chosen ? *chosen : (PowerUsbPdCapabilityEntry){0};
    kelo_mutex_release(pd->cap_mutex);
    if(!chosen) return;

    /* 0 asks for as much as the profile gives. */
    uint32_t current = current_ma ? current_ma : cap.current_max;
    pd->req_voltage = voltage_mv;
    pd->req_current = current;
    pd->req_cap_id = cap.pdo_id;
    uint32_t rdo = ((uint32_t)cap.pdo_id << PD_RDO_POSITION_SHIFT) | PD_RDO_USB_COMMUNICATIONS | PD_RDO_NO_USB_SUSPEND;
    if(cap.is_fixed) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Request fixed cap %u", cap.pdo_id);
        /* A fixed contract needs no repeats, so a keep-alive left from an earlier PPS contract is
           ended. */
        kelo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        /* Operating and maximum current, both in 10 mA steps. 3000 mA gives 300 in each; with
           position 1 the whole object is 0x1304B12C. */
        rdo |= ((current / 10U) << 10) | (current / 10U);
        pd_send(pd, PD_DATA_REQUEST, &rdo, 1);
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Request PPS cap %u", cap.pdo_id);
        /* Voltage in 20 mV steps and current in 50 mA steps: 9000 mV and 3000 mA become 450 and
           60. */
        rdo |= ((voltage_mv / 20U) << 9) | (current / 50U);
        pd_send(pd, PD_DATA_REQUEST, &rdo, 1);
        /* A one-shot timer started again by each PPS request, and so by each repeat as well. */
        kelo_check(kelo_timer_start(pd->pps_keep_alive_timer, kelo_ms_to_ticks(PD_PPS_KEEP_ALIVE_MS)) == KeloStatusOk);
    }
}

/* ---- events ---- */

static void pd_answer_unsupported(PowerUsbPd* pd) {
    /* The Not_Supported message exists from revision 3.0 on; older sources are answered with
       Reject. */
    pd_send(pd, pd->src_rev_id == PD_REVISION_3_0 ? PD_CTRL_NOT_SUPPORTED : PD_CTRL_REJECT, NULL, 0);
}

static void pd_handle_message(PowerUsbPd* pd, const PdMessage* message) {
    /* A message may still be queued when the cable is pulled; it belongs to a connection that is
       gone. */
    if(pd->cc_line == 0) return;
    uint8_t ord_set = message->rx_done.ord_set_type;
    if(ord_set != CHIP_UCPD_RXORDSET_TYPE_SOP) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unknown Ordered Set type %u", ord_set);
        return;
    }
    uint8_t size = message->rx_done.size;
    const uint8_t* data = message->rx_done.data;
    if(size < 2) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Rx error");
        return;
    }
    uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    if(!(header & PD_HEADER_SOURCE) || !(header & PD_HEADER_DFP)) return;
    uint8_t type = PD_HEADER_TYPE(header);
    uint8_t count = PD_HEADER_OBJECTS(header);
    /* Objects beyond the bytes received would be the last message's leftovers. */
    if(count * 4U + 2U > size) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Short msg %u: %u objects in %u bytes", type, count, size);
        return;
    }
    /* Tested before the type, because the same type numbers mean other messages in the extended
       set. */
    if(header & PD_HEADER_EXTENDED) {
        pd_answer_unsupported(pd);
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unsupported ext msg %u", type);
        return;
    }
    if(count > 0) {
        if(type == PD_DATA_SOURCE_CAPABILITIES) {
            pd_parse_capabilities(pd, data, count);
            /* Goes through the queue instead of calling pd_request here. The first contract is 5 V
               at the current offered. */
            if(pd->caps.cap_number > 0) power_usb_pd_request_power(pd, PD_DEFAULT_MV, 0);
        } else {
            pd_answer_unsupported(pd);
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Unsupported data msg %u", type);
        }
        return;
    }
    switch(type) {
    case PD_CTRL_GOOD_CRC:
        /* The source has received our message, so the next one gets a new id; after 7 comes 0. */
        pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1U) % 8U);
        break;
    case PD_CTRL_ACCEPT:
        kelo_mutex_acquire(pd->cap_mutex, KeloWaitForever);
        /* Published at this point, since the request only counts once the source has agreed. */
        pd->caps.cap_id_current = pd->req_cap_id;
        kelo_mutex_release(pd->cap_mutex);
        break;
    case PD_CTRL_PS_RDY:
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
        } else {
            /* The source has finished its change, so the requested values now really are on the
               line and can be reported. */
            power_on_usb_pd_update(pd->power, pd->req_voltage, pd->req_current);
        }
        break;
    case PD_CTRL_GET_SINK_CAP:
        pd_send(pd, PD_DATA_SINK_CAPABILITIES, pd_sink_capabilities, 2);
        break;
    default:
        pd_answer_unsupported(pd);
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unsupported control msg %u", type);
        break;
    }
}

static void pd_handle_hard_reset(PowerUsbPd* pd) {
    kelo_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
    pd->tx_msg_id = 0; /* both sides start their message ids again */
    kelo_mutex_acquire(pd->cap_mutex, KeloWaitForever);
    pd->caps.cap_id_current = 0;
    kelo_mutex_release(pd->cap_mutex);
    /* The contract is void after a hard reset, so 5 V is asked for again from the offers still
       stored. */
    power_usb_pd_request_power(pd, PD_DEFAULT_MV, 0);
    kelo_log_print_format(KeloLogLevelWarn, TAG, "HRST");
    /* The first two resets end here. The third gives up on negotiation: reception is switched off
       and the source is used at its CC level until pd_cc_state sees a change. The count also
       starts again on such a change. */
    if(++pd->hrst_count < 3) return;
    pd->hrst_count = 0;
    pd_reception_off(pd);
    uint32_t passive = pd_passive_current(pd->cc_line_level);
    pd_caps_reset(pd, passive);
    power_on_usb_pd_update(pd->power, PD_DEFAULT_MV, passive);
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Fallback to passive mode");
}

static void pd_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2, bool from_start) {
    uint8_t line = 0, level = PdCClineLevelNC;
    if(cc1 && !cc2) {
        line = 1;
        level = cc1;
    } else if(cc2 && !cc1) {
        line = 2;
        level = cc2;
    }
    /* A report without a change must not throw away a running contract. At start the state is
       applied even if it equals the stored one. */
    if(!from_start && line == pd->cc_line && level == pd->cc_line_level) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    if(!from_start) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "CC change line:%u level:%u", line, level);
        kelo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        pd->hrst_count = 0;
    }
    pd_line_change(pd);
    if(line != 0) {
        if(from_start) chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_TXHRST); /* the source starts over */
        /* Last, after pd_line_change has chosen the pin and armed the channel, so the first
           message has somewhere to go. */
        chip_reg_set_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_PHYRXEN);
    }
    if(!from_start) pd_request(pd, PD_DEFAULT_MV, 0);
}

static void pd_start(PowerUsbPd* pd) {
    /* Channels, handler and timer are set up once; a second start event stops the system here. */
    kelo_check(!pd->started);
    ChipUcpd* ucpd = CHIP_UCPD1;
    kelo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    kelo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    kelo_hal_bus_enable(KeloHalBusUCPD1);
    kelo_hal_bus_enable(KeloHalBusCRC);

    /* The timing and the accepted ordered sets are written before UCPDEN switches the peripheral
       on. Only SOP and hard reset are let through. */
    chip_reg_write(
        &ucpd->CFG1,
        chip_field_make(CHIP_UCPD_CFG1_PSC_USBPDCLK, 1) | chip_field_make(CHIP_UCPD_CFG1_TRANSWIN, 9) |
            chip_field_make(CHIP_UCPD_CFG1_IFRGAP, 14) | chip_field_make(CHIP_UCPD_CFG1_HBITCLKDIV, 13) |
            chip_field_make(CHIP_UCPD_CFG1_RXORDSETEN, CHIP_UCPD_RXORDSET_SOP | CHIP_UCPD_RXORDSET_HARD_RESET));
    chip_reg_clear_bits(&ucpd->CR, CHIP_UCPD_CR_FRSRXEN);
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch) && pd->rx_dma_ch != 0);
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch) && pd->tx_dma_ch != 0);
    pd_dma_setup(pd->rx_dma_ch, false);
    pd_dma_setup(pd->tx_dma_ch, true);
    chip_reg_write(&ucpd->IMR, CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2 | CHIP_UCPD_SR_RXHRSTDET);
    chip_reg_set_bits(&CHIP_PWR->UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    chip_reg_set_bits(&ucpd->CFG1, CHIP_UCPD_CFG1_UCPDEN);
    chip_reg_write(&ucpd->CR, CHIP_UCPD_CR_ANAMODE | CHIP_UCPD_CR_CCENABLE);
    chip_reg_set_bits(&ucpd->CFG1, CHIP_UCPD_CFG1_RXDMAEN | CHIP_UCPD_CFG1_TXDMAEN);
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(PD_FIRST_TYPEC_EVENT_US);
    /* Gives the pins up to 10 ms to show a first state. Without a cable the time simply runs out
       and start goes on. */
    while(!(chip_reg_read(&ucpd->SR) & (CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2)) &&
          !kelo_hal_cortex_timer_is_expired(timer)) {
    }
    /* The state is read directly below, so the flags gathered so far are cleared before the
       handler goes in. */
    chip_reg_write(&ucpd->ICR, CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2);
    kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdUCPD1, KeloHalInterruptPriorityHighest, pd_isr, pd);

    uint32_t sr = chip_reg_read(&ucpd->SR);
    uint8_t cc1 = (uint8_t)chip_field_get(sr, CHIP_UCPD_SR_TYPEC_VSTATE_CC1);
    uint8_t cc2 = (uint8_t)chip_field_get(sr, CHIP_UCPD_SR_TYPEC_VSTATE_CC2);
    /* The handler compares with this, so it reports only what differs from the state applied here. */
    pd->cc_irq_last = (uint8_t)(cc1 * 4U + cc2);
    pd_cc_state(pd, cc1, cc2, true);

    chip_reg_set_bits(&ucpd->CR, CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS);
    kelo_check(kelo_timer_start(pd->cc_poll_timer, kelo_ms_to_ticks(PD_CC_POLL_MS)) == KeloStatusOk);
    pd_request(pd, PD_DEFAULT_MV, 0);
    pd->started = true;
}

void power_usb_pd_msg_handler(KeloEventLoopObject* object, void* context) {
    PowerUsbPd* pd = context;
    PdMessage message;
    /* Takes one message per call and returns at once if there is none. */
    if(kelo_message_queue_get((KeloMessageQueue*)object, &message, 0) != KeloStatusOk) return;
    switch(message.event) {
    case PdEventIdStart:
        pd_start(pd);
        break;
    case PdEventIdCCState:
        pd_cc_state(pd, message.cc_state.cc1, message.cc_state.cc2, false);
        break;
    case PdEventIdCCPoll:
        /* Switches both detectors on again after the interrupt turned them off. */
        chip_reg_clear_bits(&CHIP_UCPD1->CR, CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS);
        break;
    case PdEventIdRxDone:
        pd_handle_message(pd, &message);
        break;
    case PdEventIdRxError:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Rx error");
        break;
    case PdEventIdHrst:
        pd_handle_hard_reset(pd);
        break;
    case PdEventIdRequest:
        /* Requests handled before the start event are ignored, since the transmitter is not set up
           yet. */
        if(pd->started) pd_request(pd, message.request_power.voltage_mv, message.request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        /* Set before the request, so that the PS_RDY answering it is recognised as belonging to a
           repeat. */
        pd->pps_keep_alive = true;
        pd_request(pd, pd->req_voltage, pd->req_current);
        break;
    default:
        kelo_crash("Unknown USB PD event");
    }
}

static void pd_cc_poll_timer_callback(void* context) {
    PowerUsbPd* pd = context;
    /* Only posts, so the register is changed from the queue handler and not from the timer's
       context. */
    PdMessage message = {.event = PdEventIdCCPoll};
    kelo_message_queue_put(pd->message_queue, &message, 0);
}

static void pd_keep_alive_timer_callback(void* context) {
    PowerUsbPd* pd = context;
    PdMessage message = {.event = PdEventIdPpsKeepAlive};
    kelo_message_queue_put(pd->message_queue, &message, 0);
}

/* Creates the objects without touching the hardware, which is left to the start event. queue
   receives the message queue, and the caller must have power_usb_pd_msg_handler called for it, or
   no event is ever handled. */
PowerUsbPd* power_usb_pd_alloc(Power* power, KeloMessageQueue** queue) {
    kelo_check(power);
    kelo_check(queue);
    PowerUsbPd* pd = malloc(sizeof(PowerUsbPd));
    pd->power = power;
    pd->message_queue = kelo_message_queue_alloc(PD_QUEUE_SIZE, sizeof(PdMessage));
    pd->cc_poll_timer = kelo_timer_alloc(pd_cc_poll_timer_callback, KeloTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = kelo_timer_alloc(pd_keep_alive_timer_callback, KeloTimerTypeOnce, pd);
    /* The token is available from the beginning: nothing is being sent. */
    pd->tx_idle_sem = kelo_semaphore_alloc(1, 1);
    pd->cap_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    pd->caps.passive_mode_current = 500U;
    pd->src_rev_id = PD_REVISION_3_0;
    *queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* usb_pd) {
    kelo_check(usb_pd);
    PdMessage message = {.event = PdEventIdStart};
    /* Returns before the peripheral runs; the work is done when the handler reaches the event.
       Failure to post is fatal, unlike for a request. */
    kelo_check(pd_post(usb_pd, &message));
}

void power_usb_pd_request_power(PowerUsbPd* usb_pd, uint32_t voltage_mv, uint32_t current_ma) {
    kelo_check(usb_pd);
    /* A current of 0 asks for the chosen profile's maximum. The outcome is not returned: a voltage
       that no stored offer covers is passed over silently in pd_request. */
    PdMessage message = {.event = PdEventIdRequest, .request_power = {voltage_mv, current_ma}};
    if(!pd_post(usb_pd, &message)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Request %lumV dropped: queue full", (unsigned long)voltage_mv);
    }
}

void power_usb_pd_get_capabilities(PowerUsbPd* usb_pd, PowerUsbPdCapability* caps) {
    kelo_check(usb_pd);
    kelo_check(caps);
    /* The copy is made under the mutex, so the caller cannot get a table that is half replaced,
       and may keep it without holding anything. */
    kelo_mutex_acquire(usb_pd->cap_mutex, KeloWaitForever);
    *caps = usb_pd->caps;
    kelo_mutex_release(usb_pd->cap_mutex);
}
