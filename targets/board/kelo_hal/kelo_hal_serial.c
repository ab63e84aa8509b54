/*
 * Runs the chip's serial ports: the wiring of a port comes from a constant table, its run-time
 * state is allocated at init and kept in a slot array indexed by the id in the handle. Settings
 * are changed through a pause that stops a running port and starts it again afterwards. Data moves
 * in one of three ways: polled byte by byte, through a receive interrupt whose callback fetches
 * the bytes, or by DMA with a callback at the end of a block. Init must come first, the DMA inits
 * before a DMA transfer, and deinit returns interrupt routines and channels.
 */
#include "kelo_hal_serial.h"

#include <chip.h>
#include <stdlib.h>

#include "kelo_base.h"
#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_dma.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"
#include "kelo_thread.h"

#define KELO_HAL_SERIAL_CLOCK_HZ 160000000UL
/* The rate arithmetic assumes this frequency for the system clock that init selects as the port's
   source; if the system clock runs at another rate, each baud rate is off by the same ratio. */
#define KELO_HAL_SERIAL_BAUD_MIN 10UL
#define KELO_HAL_SERIAL_BAUD_MAX 20000000UL
/* With 16 samples per bit the fastest rate is 160 MHz / 16 = 10 Mbaud. Above that the port samples
   8 times per bit, which reaches the 20 Mbaud maximum. */
#define KELO_HAL_SERIAL_OVER8_ABOVE 10000000UL
/* Marks "no channel allocated". Zero would not do, because it is a usable index into the DMA
   channel array. */
#define KELO_HAL_SERIAL_NO_CHANNEL UINT32_MAX
#define KELO_HAL_SERIAL_DMA_PRIO_LOW_MEDIUM 1U
#define KELO_HAL_SERIAL_DMA_BLOCK_MAX 65535U

typedef struct {
    ChipUsart* periph;
    GpioAltFn alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    KeloHalBus bus;
    uint32_t clock_select_mask;
    volatile uint32_t* clock_select_reg;
    KeloHalInterruptId interrupt_id;
    uint32_t tx_request;
    uint32_t rx_request;
} KeloHalSerialResources;

/* Indexed by the handle's id, so the rows must stay in the order of the serial id enumerators. A
   row with NULL for rts or cts turns the flow control call into a no-op for that port. */
static const KeloHalSerialResources kelo_hal_serial_resources[KeloHalSerialIdMax] = {
    {CHIP_USART1, GpioAltFn7USART1, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts,
     KeloHalBusUSART1, CHIP_RCC_CCIPR1_USART1SEL, &chip_rcc.CCIPR1, KeloHalInterruptIdUsart1,
     CHIP_DMA_REQUEST_USART1_TX, CHIP_DMA_REQUEST_USART1_RX},
    {CHIP_USART2, GpioAltFn7USART2, &gpio_usart2_tx, &gpio_usart2_rx, NULL, NULL, KeloHalBusUSART2,
     CHIP_RCC_CCIPR1_USART2SEL, &chip_rcc.CCIPR1, KeloHalInterruptIdUsart2, CHIP_DMA_REQUEST_USART2_TX,
     CHIP_DMA_REQUEST_USART2_RX},
    {CHIP_USART3, GpioAltFn7USART3, NULL, NULL, NULL, NULL, KeloHalBusUSART3, CHIP_RCC_CCIPR1_USART3SEL,
     &chip_rcc.CCIPR1, KeloHalInterruptIdUsart3, CHIP_DMA_REQUEST_USART3_TX, CHIP_DMA_REQUEST_USART3_RX},
    {CHIP_UART4, GpioAltFn8UART4, NULL, NULL, NULL, NULL, KeloHalBusUART4, CHIP_RCC_CCIPR1_UART4SEL, &chip_rcc.CCIPR1,
     KeloHalInterruptIdUart4, CHIP_DMA_REQUEST_UART4_TX, CHIP_DMA_REQUEST_UART4_RX},
    {CHIP_UART5, GpioAltFn8UART5, NULL, NULL, NULL, NULL, KeloHalBusUART5, CHIP_RCC_CCIPR1_UART5SEL, &chip_rcc.CCIPR1,
     KeloHalInterruptIdUart5, CHIP_DMA_REQUEST_UART5_TX, CHIP_DMA_REQUEST_UART5_RX},
    {CHIP_USART6, GpioAltFn7USART6, &gpio_log_usart_tx, &gpio_log_usart_rx, NULL, NULL, KeloHalBusUSART6,
     CHIP_RCC_CCIPR2_USART6SEL, &chip_rcc.CCIPR2, KeloHalInterruptIdUsart6, CHIP_DMA_REQUEST_USART6_TX,
     CHIP_DMA_REQUEST_USART6_RX},
};

/* Run-time state of one initialised port, owned by the slot array from init to deinit and read by
   the interrupt routines. */
typedef struct {
    KeloHalSerialHandle* handle;
    ChipUsart* periph_ptr;
    KeloHalSerialRxCallback rx_callback;
    KeloHalSerialTxCallback tx_callback;
    void* tx_callback_context;
    void* rx_callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    /* Remembered so that deinit knows whether an interrupt routine still has to be removed. */
    bool async_rx;
} KeloHalSerial;

/* A NULL slot means the port is not initialised; init insists on NULL and the configuration calls
   insist on the opposite. */
static KeloHalSerial* kelo_hal_serial[KeloHalSerialIdMax];

/* Bounds-checks the id but dereferences the handle unchecked, so callers test it for NULL first. */
static const KeloHalSerialResources* kelo_hal_serial_get_resources(const KeloHalSerialHandle* handle) {
    if(handle->id >= KeloHalSerialIdMax) kelo_crash("Invalid serial id");
    return &kelo_hal_serial_resources[handle->id];
}

/* The port check of the configuration calls. */
static KeloHalSerial* kelo_hal_serial_get(const KeloHalSerialHandle* handle) {
    if(handle == NULL) kelo_crash("Serial: handle is NULL");
    if(handle->id >= KeloHalSerialIdMax || kelo_hal_serial[handle->id] == NULL) {
        kelo_crash("Serial: handle is not initialized");
    }
    return kelo_hal_serial[handle->id];
}

/* Reads the constant table and not the slot array, so it does not notice a port that was never
   initialised. The polled calls rely on the caller having run init. */
static ChipUsart* kelo_hal_serial_periph(const KeloHalSerialHandle* handle) {
    kelo_check(handle);
    return kelo_hal_serial_get_resources(handle)->periph;
}

/* Spins without a time limit until every bit of mask is set. A mask of zero returns at once, which
   resume relies on when neither direction is enabled. */
static void kelo_hal_serial_wait_set(const volatile uint32_t* reg, uint32_t mask) {
    while((chip_reg_read(reg) & mask) != mask) {
    }
}

/* ---- set-up ---- */

void kelo_hal_serial_init(KeloHalSerialHandle* handle, uint32_t baud_rate) {
    kelo_check(handle);
    /* A second init without a deinit in between fails here instead of leaking the first state
       block. */
    kelo_check(handle->id < KeloHalSerialIdMax && kelo_hal_serial[handle->id] == NULL);
    /* Zeroed memory leaves both callbacks NULL and async_rx false, so just the channel numbers
       need an explicit "none". */
    KeloHalSerial* serial = calloc(1, sizeof(KeloHalSerial));
    kelo_check(serial);
    const KeloHalSerialResources* resources = kelo_hal_serial_get_resources(handle);
    serial->handle = handle;
    serial->periph_ptr = resources->periph;
    serial->dma_rx_channel = KELO_HAL_SERIAL_NO_CHANNEL;
    serial->dma_tx_channel = KELO_HAL_SERIAL_NO_CHANNEL;
    /* The slot is filled before the configuration calls below, because each of them looks the port
       up and crashes on an empty slot. */
    kelo_hal_serial[handle->id] = serial;

    chip_reg_modify(resources->clock_select_reg, resources->clock_select_mask,
                    chip_field_make(resources->clock_select_mask, CHIP_RCC_CCIPR_USARTSEL_SYSCLK));
    /* The clock source is chosen first and the bus clock enabled next; the port's registers are
       first touched after this. */
    kelo_hal_bus_enable(resources->bus);

    kelo_hal_serial_set_transfer_direction(handle, KeloHalSerialDirectionTxRx);
    kelo_hal_serial_set_config(handle, KeloHalSerialConfigDataBits8, KeloHalSerialConfigParityNone,
                               KeloHalSerialConfigStopBits_1);
    kelo_hal_serial_set_baud_rate(handle, baud_rate);
    kelo_hal_serial_set_hw_flow_control(handle, KeloHalSerialHwFlowControlNone);

    ChipUsart* usart = resources->periph;
    chip_reg_clear_bits(&usart->CR3, CHIP_USART_CR3_TXFTCFG | CHIP_USART_CR3_RXFTCFG); /* one eighth */
    /* The FIFO enable bit may be changed only while the port is disabled, so it is set before the
       resume. The configuration calls above found the port stopped and therefore left it stopped. */
    chip_reg_set_bits(&usart->CR1, CHIP_USART_CR1_FIFOEN);
    kelo_hal_serial_resume(handle);
    /* Comes after the resume, so that the port starts with both FIFOs empty. */
    kelo_hal_serial_clear(handle, KeloHalSerialDirectionTxRx);
}

/* Does nothing for a port that is not initialised, so it can be called twice in a row. The slot
   must stay filled until the end, since stopping reception and setting the direction both look the
   port up, and the bus clock must stay on until the last register write. */
void kelo_hal_serial_deinit(KeloHalSerialHandle* handle) {
    kelo_check(handle);
    if(handle->id >= KeloHalSerialIdMax || kelo_hal_serial[handle->id] == NULL) return;
    KeloHalSerial* serial = kelo_hal_serial[handle->id];
    const KeloHalSerialResources* resources = kelo_hal_serial_get_resources(handle);

    /* Routines and channels go back too, or repeated cycles would run out of them. */
    if(serial->async_rx) kelo_hal_serial_async_rx_stop(handle);
    if(serial->dma_tx_channel != KELO_HAL_SERIAL_NO_CHANNEL) {
        kelo_hal_dma_free_gpdma_channel(serial->dma_tx_channel);
    }
    if(serial->dma_rx_channel != KELO_HAL_SERIAL_NO_CHANNEL) {
        kelo_hal_dma_free_gpdma_channel(serial->dma_rx_channel);
    }

    chip_reg_modify_exclusive(&resources->periph->CR1, CHIP_USART_CR1_UE, 0);
    kelo_hal_serial_set_transfer_direction(handle, KeloHalSerialDirectionNone);
    kelo_hal_bus_disable(resources->bus);
    free(serial);
    kelo_hal_serial[handle->id] = NULL;
}

static void kelo_hal_serial_pin_af(const GpioPin* pin, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    kelo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, speed, alt_fn);
}

static void kelo_hal_serial_pin_analog(const GpioPin* pin) {
    kelo_hal_gpio_init_simple(pin, GpioModeAnalog);
}

/* Connects the pins in use to the port, turns an unused one to analog and then sets the matching
   enable bits. It neither stops the port nor waits for an acknowledge; resume does the waiting. */
void kelo_hal_serial_set_transfer_direction(KeloHalSerialHandle* handle, KeloHalSerialDirection dir) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    uint32_t enables = 0;
    switch(dir) {
    case KeloHalSerialDirectionNone:
        kelo_hal_serial_pin_analog(r->tx);
        kelo_hal_serial_pin_analog(r->rx);
        break;
    case KeloHalSerialDirectionTx:
        kelo_hal_serial_pin_af(r->tx, GpioPullNo, GpioSpeedHigh, r->alt_fn);
        kelo_hal_serial_pin_analog(r->rx);
        enables = CHIP_USART_CR1_TE;
        break;
    case KeloHalSerialDirectionRx:
        /* A serial line idles high, so the pull-up keeps an unconnected input from looking like a
           start bit. */
        kelo_hal_serial_pin_af(r->rx, GpioPullUp, GpioSpeedHigh, r->alt_fn);
        kelo_hal_serial_pin_analog(r->tx);
        enables = CHIP_USART_CR1_RE;
        break;
    case KeloHalSerialDirectionTxRx:
        kelo_hal_serial_pin_af(r->tx, GpioPullNo, GpioSpeedHigh, r->alt_fn);
        kelo_hal_serial_pin_af(r->rx, GpioPullUp, GpioSpeedHigh, r->alt_fn);
        enables = CHIP_USART_CR1_TE | CHIP_USART_CR1_RE;
        break;
    default:
        kelo_crash("Serial: Invalid transfer direction");
    }
    chip_reg_modify_exclusive(&serial->periph_ptr->CR1, CHIP_USART_CR1_TE | CHIP_USART_CR1_RE, enables);
}

/* Runs a register change with the port stopped when it was running. */
typedef struct {
    bool was_enabled;
} KeloHalSerialPause;

/* Returns whether the port was running; the value must go to the matching unpause. A port that was
   stopped stays stopped, which lets init run several settings and start the port once at the end. */
static KeloHalSerialPause kelo_hal_serial_pause(KeloHalSerialHandle* handle) {
    KeloHalSerialPause pause = {.was_enabled = kelo_hal_serial_is_enabled(handle)};
    if(pause.was_enabled) kelo_hal_serial_suspend(handle);
    return pause;
}

static void kelo_hal_serial_unpause(KeloHalSerialHandle* handle, KeloHalSerialPause pause) {
    if(pause.was_enabled) kelo_hal_serial_resume(handle);
}

/* Translates the three settings to register bits first and pauses the port afterwards, so an
   invalid value crashes before a register has changed and the port stands still just for the two
   writes. */
void kelo_hal_serial_set_config(KeloHalSerialHandle* handle, KeloHalSerialConfigDataBits data_bits,
                                KeloHalSerialConfigParity parity, KeloHalSerialConfigStopBits stop_bits) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    /* The hardware counts the parity bit as part of the word. DataBits8 with even parity therefore
       carries seven data bits plus parity; eight data bits plus parity need DataBits9. */
    uint32_t word;
    switch(data_bits) {
    case KeloHalSerialConfigDataBits7:
        word = CHIP_USART_CR1_M1;
        break;
    case KeloHalSerialConfigDataBits8:
        word = 0;
        break;
    case KeloHalSerialConfigDataBits9:
        word = CHIP_USART_CR1_M0;
        break;
    default:
        kelo_crash("Serial: Invalid data bits");
    }
    uint32_t parity_bits;
    switch(parity) {
    case KeloHalSerialConfigParityNone:
        parity_bits = 0;
        break;
    case KeloHalSerialConfigParityEven:
        /* Parity brings its own error interrupt enable, so parity errors raise the interrupt even
           when async_rx_start was told not to report errors. */
        parity_bits = CHIP_USART_CR1_PCE | CHIP_USART_CR1_PEIE;
        break;
    case KeloHalSerialConfigParityOdd:
        parity_bits = CHIP_USART_CR1_PCE | CHIP_USART_CR1_PS | CHIP_USART_CR1_PEIE;
        break;
    default:
        kelo_crash("Serial: Invalid parity");
    }
    /* The codes of the stop field do not follow the length: 0 is one bit, 1 is half a bit, 2 is
       two bits and 3 is one and a half. */
    uint32_t stop;
    switch(stop_bits) {
    case KeloHalSerialConfigStopBits_0_5:
        stop = 1;
        break;
    case KeloHalSerialConfigStopBits_1:
        stop = 0;
        break;
    case KeloHalSerialConfigStopBits_1_5:
        stop = 3;
        break;
    case KeloHalSerialConfigStopBits_2:
        stop = 2;
        break;
    default:
        kelo_crash("Serial: Invalid stop bits");
    }
    KeloHalSerialPause pause = kelo_hal_serial_pause(handle);
    chip_reg_modify(&serial->periph_ptr->CR1,
                    CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_PCE | CHIP_USART_CR1_PS |
                        CHIP_USART_CR1_PEIE,
                    word | parity_bits);
    chip_reg_modify(&serial->periph_ptr->CR2, CHIP_USART_CR2_STOP, chip_field_make(CHIP_USART_CR2_STOP, stop));
    kelo_hal_serial_unpause(handle, pause);
}

/* ---- rate ---- */

static const uint16_t kelo_hal_serial_prescalers[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

/* Picks the smallest prescaler greater than d, where d says how many whole times the undivided
   ratio exceeds the 16-bit divider. For 300 baud, 160000000 / 300 = 533333 and d = 8, which gives
   index 5, a prescaler of 10. The result must stay a valid index into the prescaler table, whose
   last index is 11. */
static uint32_t kelo_hal_serial_prescaler_index(uint32_t d) {
    if(d == 0) return 0;
    if(d < 2) return 1;
    if(d < 4) return 2;
    if(d < 6) return 3;
    if(d < 8) return 4;
    if(d < 10) return 5;
    if(d < 12) return 6;
    if(d < 16) return 7;
    if(d < 32) return 8;
    if(d < 64) return 9;
    if(d <= 127) return 10;
    return 11;
}

bool kelo_hal_serial_is_baud_rate_supported(KeloHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    /* The lower limit still fits the divider: at 10 baud d is 244, the prescaler 256, and 625000
       Hz / 10 = 62500 is below 65536. */
    return baud_rate >= KELO_HAL_SERIAL_BAUD_MIN && baud_rate <= KELO_HAL_SERIAL_BAUD_MAX;
}

/* Works out prescaler and divider, then writes them with the port paused. At 115200 baud d is 0,
   the clock stays undivided and the divider is 160000000 / 115200 rounded to 1389. A rate outside
   the supported range fails the check. */
void kelo_hal_serial_set_baud_rate(KeloHalSerialHandle* handle, uint32_t baud_rate) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    kelo_check(kelo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    bool over8 = baud_rate > KELO_HAL_SERIAL_OVER8_ABOVE;
    /* With 8 samples per bit the divider is computed from twice the clock, so it fills up at half
       the ratio and the shift is one less. */
    uint32_t d = (KELO_HAL_SERIAL_CLOCK_HZ / baud_rate) >> (over8 ? 15 : 16);
    uint32_t presc = kelo_hal_serial_prescaler_index(d);
    uint32_t clock = KELO_HAL_SERIAL_CLOCK_HZ / kelo_hal_serial_prescalers[presc];
    uint32_t brr;
    if(over8) {
        uint32_t div = (2U * clock + baud_rate / 2U) / baud_rate;
        /* In this mode the low four bits are stored shifted right by one, with bit 3 left clear.
           At 12 Mbaud div is 27 (0x1B) and the register gets 0x15; the lowest bit of div is lost
           in the shift. */
        brr = (div & 0xFFF0U) | ((div & 0xFU) >> 1);
    } else {
        brr = (clock + baud_rate / 2U) / baud_rate;
    }
    /* Prescaler and oversampling mode can be changed only while the port is disabled. */
    KeloHalSerialPause pause = kelo_hal_serial_pause(handle);
    chip_reg_write(&serial->periph_ptr->PRESC, presc);
    chip_reg_modify(&serial->periph_ptr->CR1, CHIP_USART_CR1_OVER8, over8 ? CHIP_USART_CR1_OVER8 : 0);
    chip_reg_write(&serial->periph_ptr->BRR, brr & 0xFFFFU);
    kelo_hal_serial_unpause(handle, pause);
}

/* Computes the rate back from the registers, so it returns what the port really runs at: after
   setting 115200 the divider 1389 yields 115191. A divider of zero returns 0 instead of dividing
   by it. */
uint32_t kelo_hal_serial_get_baud_rate(KeloHalSerialHandle* handle) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    uint32_t presc = chip_reg_read(&serial->periph_ptr->PRESC) & CHIP_USART_PRESC_PRESCALER;
    /* The field can hold values beyond the table; they are read as the last entry, 256. */
    if(presc > 11) presc = 11;
    uint32_t clock = KELO_HAL_SERIAL_CLOCK_HZ / kelo_hal_serial_prescalers[presc];
    uint32_t brr = chip_reg_read(&serial->periph_ptr->BRR) & 0xFFFFU;
    if(chip_reg_read(&serial->periph_ptr->CR1) & CHIP_USART_CR1_OVER8) {
        /* Undoes the shift made when the rate was set. The register value 0x15 becomes 26, which
           reads back as 12307692 baud. */
        uint32_t div = (brr & 0xFFF0U) | ((brr & 0x7U) << 1);
        return div ? (2U * clock + div / 2U) / div : 0;
    }
    return brr ? (clock + brr / 2U) / brr : 0;
}

bool kelo_hal_serial_set_auto_baud_rate(KeloHalSerialHandle* handle, KeloHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout) {
    kelo_check(handle);
    ChipUsart* usart = kelo_hal_serial_periph(handle);
    /* The time-out is multiplied by 1000 in 32 bits, so it must not exceed 4294967. */
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(timeout * 1000U);
    chip_reg_modify(&usart->CR2, CHIP_USART_CR2_ABRMODE, chip_field_make(CHIP_USART_CR2_ABRMODE, (uint32_t)mode));
    chip_reg_set_bits(&usart->CR2, CHIP_USART_CR2_ABREN);
    while(!(chip_reg_read(&usart->ISR) & CHIP_USART_ISR_ABRF) && !kelo_hal_cortex_timer_is_expired(timer)) {
        /* Gives other threads the processor while waiting for the line, so this call belongs in a
           thread and not in an interrupt routine. */
        kelo_thread_yield();
    }
    /* Success needs a finished detection: an expired time-out is a failure too. */
    uint32_t isr = chip_reg_read(&usart->ISR);
    return (isr & CHIP_USART_ISR_ABRF) && !(isr & CHIP_USART_ISR_ABRE);
}

void kelo_hal_serial_set_hw_flow_control(KeloHalSerialHandle* handle, KeloHalSerialHwFlowControl flow_control) {
    kelo_check(handle);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    /* Needs both pins, even for a single direction. In the table just USART1 has them; for other
       ports the request is ignored without an error, which is why init can make this call for each
       port. */
    if(r->rts == NULL || r->cts == NULL) return;
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    uint32_t bits = 0;
    switch(flow_control) {
    case KeloHalSerialHwFlowControlNone:
        kelo_hal_serial_pin_analog(r->rts);
        kelo_hal_serial_pin_analog(r->cts);
        break;
    case KeloHalSerialHwFlowControlRts:
        kelo_hal_serial_pin_af(r->rts, GpioPullNo, GpioSpeedLow, r->alt_fn);
        kelo_hal_serial_pin_analog(r->cts);
        bits = CHIP_USART_CR3_RTSE;
        break;
    case KeloHalSerialHwFlowControlCts:
        kelo_hal_serial_pin_analog(r->rts);
        /* CTS is active low, so with the pull-up an unconnected input holds the transmitter back. */
        kelo_hal_serial_pin_af(r->cts, GpioPullUp, GpioSpeedLow, r->alt_fn);
        bits = CHIP_USART_CR3_CTSE;
        break;
    case KeloHalSerialHwFlowControlRtsCts:
        kelo_hal_serial_pin_af(r->rts, GpioPullNo, GpioSpeedLow, r->alt_fn);
        kelo_hal_serial_pin_af(r->cts, GpioPullUp, GpioSpeedLow, r->alt_fn);
        bits = CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE;
        break;
    default:
        kelo_crash(NULL);
    }
    KeloHalSerialPause pause = kelo_hal_serial_pause(handle);
    chip_reg_modify(&serial->periph_ptr->CR3, CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE, bits);
    kelo_hal_serial_unpause(handle, pause);
}

/* ---- state ---- */

void kelo_hal_serial_suspend(KeloHalSerialHandle* handle) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    chip_reg_modify_exclusive(&serial->periph_ptr->CR1, CHIP_USART_CR1_UE, 0);
    while((chip_reg_read(&serial->periph_ptr->ISR) & (CHIP_USART_ISR_TEACK | CHIP_USART_ISR_REACK)) ==
          (CHIP_USART_ISR_TEACK | CHIP_USART_ISR_REACK)) {
    }
}

/* Starts the port and returns once the enabled directions have acknowledged; there is no time
   limit. */
void kelo_hal_serial_resume(KeloHalSerialHandle* handle) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    chip_reg_modify_exclusive(&serial->periph_ptr->CR1, 0, CHIP_USART_CR1_UE);
    /* The acknowledges of what is enabled: a port set to one direction acknowledges only that. */
    uint32_t cr1 = chip_reg_read(&serial->periph_ptr->CR1);
    uint32_t acks =
        ((cr1 & CHIP_USART_CR1_TE) ? CHIP_USART_ISR_TEACK : 0) | ((cr1 & CHIP_USART_CR1_RE) ? CHIP_USART_ISR_REACK : 0);
    kelo_hal_serial_wait_set(&serial->periph_ptr->ISR, acks);
}

bool kelo_hal_serial_is_enabled(KeloHalSerialHandle* handle) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    return (chip_reg_read(&serial->periph_ptr->CR1) & CHIP_USART_CR1_UE) != 0;
}

/* Treats dir as a bit set, so one call can flush both FIFOs, and waits for each flush to show in
   the status register. Bytes not yet sent or read are lost. */
void kelo_hal_serial_clear(KeloHalSerialHandle* handle, KeloHalSerialDirection dir) {
    kelo_check(handle);
    ChipUsart* usart = kelo_hal_serial_periph(handle);
    if(dir & KeloHalSerialDirectionTx) {
        chip_reg_write(&usart->RQR, CHIP_USART_RQR_TXFRQ);
        kelo_hal_serial_wait_set(&usart->ISR, CHIP_USART_ISR_TXFE);
    }
    if(dir & KeloHalSerialDirectionRx) {
        chip_reg_write(&usart->RQR, CHIP_USART_RQR_RXFRQ);
        while(chip_reg_read(&usart->ISR) & CHIP_USART_ISR_RXFNE) {
        }
    }
}

bool kelo_hal_serial_get_pin_state(KeloHalSerialHandle* handle, KeloHalSerialPin pin) {
    kelo_check(handle);
    kelo_check(pin <= KeloHalSerialPinCts);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    /* The order must match the pin enumerators, with CTS as the last, because pin is used as the
       index. The check that follows rejects a pin the port does not have. */
    const GpioPin* pins[] = {r->tx, r->rx, r->rts, r->cts};
    kelo_check(pins[pin]);
    return kelo_hal_gpio_read(pins[pin]);
}

void kelo_hal_serial_set_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxCallback callback, void* context) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    /* Function and context change together with interrupts held off; otherwise the interrupt
       routine could call the new function with the old context. */
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_serial_set_tx_callback(KeloHalSerialHandle* handle, KeloHalSerialTxCallback callback, void* context) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    serial->tx_callback = callback;
    serial->tx_callback_context = context;
    __kelo_critical_exit(__kelo_critical_info);
}

/* ---- polled ---- */

size_t kelo_hal_serial_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
    kelo_check(handle);
    kelo_check(buffer);
    kelo_check(buffer_size);
    ChipUsart* usart = kelo_hal_serial_periph(handle);
    bool bounded = timeout != KeloWaitForever;
    KeloHalCortexTimer timer = {0};
    if(bounded) timer = kelo_hal_cortex_timer_get(timeout * 1000U);
    for(size_t i = 0; i < buffer_size; i++) {
        while(!(chip_reg_read(&usart->ISR) & CHIP_USART_ISR_TXFNF)) {
            if(bounded && kelo_hal_cortex_timer_is_expired(timer)) return i;
        }
        chip_reg_write(&usart->TDR, buffer[i]);
    }
    return buffer_size;
}

/* Waits until the transmit FIFO is empty. The last byte can then still be in the shift register,
   on its way to the line. */
bool kelo_hal_serial_tx_wait_complete(KeloHalSerialHandle* handle, uint32_t timeout) {
    kelo_check(handle);
    ChipUsart* usart = kelo_hal_serial_periph(handle);
    bool bounded = timeout != KeloWaitForever;
    KeloHalCortexTimer timer = {0};
    if(bounded) timer = kelo_hal_cortex_timer_get(timeout * 1000U);
    while(!(chip_reg_read(&usart->ISR) & CHIP_USART_ISR_TXFE)) {
        if(bounded && kelo_hal_cortex_timer_is_expired(timer)) return false;
    }
    return true;
}

bool kelo_hal_serial_rx_available(KeloHalSerialHandle* handle) {
    return (chip_reg_read(&kelo_hal_serial_periph(handle)->ISR) & CHIP_USART_ISR_RXFNE) != 0;
}

/* Does not wait, so test kelo_hal_serial_rx_available first or call it from the receive callback.
   The cast keeps the low eight bits, which drops the ninth bit of a 9-bit word. */
uint8_t kelo_hal_serial_rx(KeloHalSerialHandle* handle) {
    return (uint8_t)chip_reg_read(&kelo_hal_serial_periph(handle)->RDR);
}

/* ---- interrupt receive ---- */

static void kelo_hal_serial_isr(void* context) {
    KeloHalSerialHandle* handle = context;
    KeloHalSerial* serial = kelo_hal_serial[handle->id];
    ChipUsart* usart = serial->periph_ptr;
    uint32_t isr = chip_reg_read(&usart->ISR);
    uint32_t event = 0;
    if(isr & CHIP_USART_ISR_RXFNE) event |= KeloHalSerialRxEventData;
    if(isr & CHIP_USART_ISR_FE) {
        event |= KeloHalSerialRxEventFrameError;
        chip_reg_write(&usart->ICR, CHIP_USART_ICR_FECF);
    }
    if(isr & CHIP_USART_ISR_NE) {
        event |= KeloHalSerialRxEventNoiseError;
        chip_reg_write(&usart->ICR, CHIP_USART_ICR_NECF);
    }
    if(isr & CHIP_USART_ISR_PE) {
        event |= KeloHalSerialRxEventParityError;
        chip_reg_write(&usart->ICR, CHIP_USART_ICR_PECF);
    }
    if(isr & CHIP_USART_ISR_ORE) {
        event |= KeloHalSerialRxEventOverrunError;
        chip_reg_write(&usart->ICR, CHIP_USART_ICR_ORECF);
    }
    if(serial->rx_callback) serial->rx_callback(handle, (KeloHalSerialRxEvent)event, serial->rx_callback_context);
}

/* Installs the routine before enabling its interrupt sources, so that no interrupt arrives without
   a handler. Set the receive callback beforehand, as it is what empties the FIFO. */
void kelo_hal_serial_async_rx_start(KeloHalSerialHandle* handle, bool report_errors) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_hal_interrupt_set_isr(r->interrupt_id, kelo_hal_serial_isr, handle);
    serial->async_rx = true;
    chip_reg_modify_exclusive(&serial->periph_ptr->CR1, 0, CHIP_USART_CR1_RXFNEIE);
    /* Without this bit, framing, noise and overrun errors raise no interrupt themselves, but they
       still appear in the event mask when received data triggers the routine. */
    if(report_errors) chip_reg_modify_exclusive(&serial->periph_ptr->CR3, 0, CHIP_USART_CR3_EIE);
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_serial_async_rx_stop(KeloHalSerialHandle* handle) {
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* The reverse order of the start: the sources are masked first, then the routine is removed. */
    chip_reg_modify_exclusive(&serial->periph_ptr->CR1, CHIP_USART_CR1_RXFNEIE, 0);
    chip_reg_modify_exclusive(&serial->periph_ptr->CR3, CHIP_USART_CR3_EIE, 0);
    kelo_hal_interrupt_set_isr(r->interrupt_id, NULL, NULL);
    serial->async_rx = false;
    __kelo_critical_exit(__kelo_critical_info);
}

/* ---- DMA ---- */

static void kelo_hal_serial_dma_isr(void* context) {
    KeloHalSerialHandle* handle = context;
    KeloHalSerial* serial = kelo_hal_serial[handle->id];
    if(serial->dma_rx_channel != KELO_HAL_SERIAL_NO_CHANNEL) {
        ChipDmaChannel* ch = &CHIP_GPDMA1->CH[serial->dma_rx_channel];
        if(chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_TCF) {
            /* Flag and channel are cleared before the callback, because the callback may start the
               next transfer; a reset after it would stop that new transfer. */
            chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
            chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
            if(serial->rx_callback) {
                /* Uses the same callback and event as interrupt reception, but here Data means
                   that the whole buffer is filled and nothing has to be read from the port. */
                serial->rx_callback(handle, KeloHalSerialRxEventData, serial->rx_callback_context);
            }
        }
    }
    if(serial->dma_tx_channel != KELO_HAL_SERIAL_NO_CHANNEL) {
        ChipDmaChannel* ch = &CHIP_GPDMA1->CH[serial->dma_tx_channel];
        if(chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_TCF) {
            chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
            chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
            if(serial->tx_callback) {
                serial->tx_callback(handle, KeloHalSerialTxEventComplete, serial->tx_callback_context);
            }
        }
    }
}

/* Allocates a channel and sets what stays the same between transfers: the port's end, the request
   line, priority and interrupt. The memory address and the length are left to
   kelo_hal_serial_dma_start. */
static uint32_t kelo_hal_serial_dma_channel_setup(KeloHalSerialHandle* handle, bool transmit) {
    kelo_check(handle);
    /* Called for its check alone: a port that is not initialised crashes before a channel is
       taken. */
    kelo_hal_serial_get(handle);
    const KeloHalSerialResources* r = kelo_hal_serial_get_resources(handle);
    uint32_t channel;
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&channel));
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    if(transmit) {
        chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_SINC); /* bytes, single beats */
        /* The request comes from the port, which is the destination when sending, so DREQ is set
           here and left clear for receiving, where the port is the source. */
        chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, r->tx_request) | CHIP_DMA_CTR2_DREQ);
        chip_reg_write_address(&ch->CDAR, (uintptr_t)&r->periph->TDR);
    } else {
        chip_reg_write(&ch->CTR1, CHIP_DMA_CTR1_DINC);
        chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, r->rx_request));
        chip_reg_write_address(&ch->CSAR, (uintptr_t)&r->periph->RDR);
    }
    chip_reg_write(&ch->CCR, chip_field_make(CHIP_DMA_CCR_PRIO, KELO_HAL_SERIAL_DMA_PRIO_LOW_MEDIUM));
    kelo_hal_interrupt_set_isr(kelo_hal_dma_get_gpdma_interrupt_id(channel), kelo_hal_serial_dma_isr, handle);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_TCIE);
    return channel;
}

/* Call once per init: a second call would overwrite the stored channel number, and deinit could no
   longer free the first channel. */
void kelo_hal_serial_dma_tx_init(KeloHalSerialHandle* handle) {
    uint32_t channel = kelo_hal_serial_dma_channel_setup(handle, true);
    kelo_hal_serial[handle->id]->dma_tx_channel = channel;
}

void kelo_hal_serial_dma_rx_init(KeloHalSerialHandle* handle) {
    uint32_t channel = kelo_hal_serial_dma_channel_setup(handle, false);
    kelo_hal_serial[handle->id]->dma_rx_channel = channel;
}

void kelo_hal_serial_dma_init(KeloHalSerialHandle* handle) {
    kelo_hal_serial_dma_tx_init(handle);
    kelo_hal_serial_dma_rx_init(handle);
}

/* Points the prepared channel at a buffer and starts it, ending any transfer still running on it.
   The hardware accesses the buffer directly, so it must stay valid until the callback arrives or
   the transfer is stopped. */
static void kelo_hal_serial_dma_start(KeloHalSerial* serial, uint32_t channel, uint32_t request_bit, bool transmit,
                                      uintptr_t buffer, size_t size) {
    kelo_check(channel != KELO_HAL_SERIAL_NO_CHANNEL);
    /* The byte count field of the block register is 16 bits wide; a longer buffer must be split by
       the caller. */
    kelo_check(size <= KELO_HAL_SERIAL_DMA_BLOCK_MAX);
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* The port's DMA requests stay off while the channel is reset and reloaded, and come back once
       the channel is enabled, so no request meets a half-programmed channel. */
    chip_reg_modify_exclusive(&serial->periph_ptr->CR3, request_bit, 0);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write(&ch->CBR1, (uint32_t)size);
    chip_reg_write_address(transmit ? &ch->CSAR : &ch->CDAR, buffer);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
    chip_reg_modify_exclusive(&serial->periph_ptr->CR3, 0, request_bit);
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_serial_dma_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size) {
    kelo_check(handle);
    kelo_check(buffer);
    kelo_check(buffer_size);
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    kelo_hal_serial_dma_start(serial, serial->dma_tx_channel, CHIP_USART_CR3_DMAT, true, (uintptr_t)buffer,
                              buffer_size);
}

void kelo_hal_serial_dma_rx_start(KeloHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size) {
    kelo_check(handle);
    kelo_check(buffer);
    kelo_check(buffer_size);
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    kelo_hal_serial_dma_start(serial, serial->dma_rx_channel, CHIP_USART_CR3_DMAR, false, (uintptr_t)buffer,
                              buffer_size);
}

/* Ends a reception early, without a callback and without telling how many bytes had arrived. */
void kelo_hal_serial_dma_rx_stop(KeloHalSerialHandle* handle) {
    kelo_check(handle);
    KeloHalSerial* serial = kelo_hal_serial_get(handle);
    kelo_check(serial->dma_rx_channel != KELO_HAL_SERIAL_NO_CHANNEL);
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[serial->dma_rx_channel];
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    chip_reg_modify_exclusive(&serial->periph_ptr->CR3, CHIP_USART_CR3_DMAR, 0);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
    /* A completion that was flagged just before the stop is discarded here, so the interrupt
       routine does not report it afterwards. */
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
    __kelo_critical_exit(__kelo_critical_info);
}
