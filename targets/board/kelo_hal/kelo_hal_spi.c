/* SPI1 with the back display's handle. */
#include "kelo_hal_spi.h"

#include <kelo_check.h>
#include <kelo_log.h>
#include <kelo_mutex.h>
#include <kelo_thread.h>

#include "kelo_hal_bus.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_resources.h"

#define TAG "KeloHalSpiConfig"

/* Exists from the bus Init event to its Deinit event. kelo_hal_spi_acquire also asks it for its
   owner to catch a nested acquire. */
static KeloMutex* kelo_hal_spi_bus_1_mutex = NULL;

/* Lock and Unlock guard the bus between threads, while Activate and Deactivate switch it on only
   for the time a handle holds it. Init must come first, since Lock takes the mutex created there. */
static void kelo_hal_spi_bus_1_event_callback(KeloHalSpiBus* bus, KeloHalSpiBusEvent event) {
    switch(event) {
    case KeloHalSpiBusEventInit:
        kelo_hal_spi_bus_1_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        kelo_check(kelo_hal_spi_bus_1_mutex);
        bus->current_handle = NULL;
        break;
    case KeloHalSpiBusEventDeinit:
        kelo_mutex_free(kelo_hal_spi_bus_1_mutex);
        kelo_hal_spi_bus_1_mutex = NULL;
        break;
    case KeloHalSpiBusEventLock:
        kelo_check(kelo_mutex_acquire(kelo_hal_spi_bus_1_mutex, KeloWaitForever) == KeloStatusOk);
        break;
    case KeloHalSpiBusEventUnlock:
        kelo_check(kelo_mutex_release(kelo_hal_spi_bus_1_mutex) == KeloStatusOk);
        break;
    case KeloHalSpiBusEventActivate:
        kelo_hal_bus_enable(KeloHalBusSPI1);
        break;
    case KeloHalSpiBusEventDeactivate:
        kelo_hal_bus_disable(KeloHalBusSPI1);
        break;
    }
}

KeloHalSpiBus kelo_hal_spi_bus_1 = {
    .spi = CHIP_SPI1,
    .callback = kelo_hal_spi_bus_1_event_callback,
    .current_handle = NULL,
};

/* Clock high when idle and sampling on the second edge make this SPI mode 3. Transmit only, which
   matches the missing miso pin of the handle. With CRC off, crc_poly is not written to the
   controller. */
const KeloHalSpiBusCfg kelo_hal_spi_preset_back_display = {
    .mode = KeloHalSpiModeMaster,
    .transfer_dir = KeloHalSpiDirectionSimplexTx,
    .data_width = 8,
    .clk_polarity = KeloHalSpiPolarityHigh,
    .clk_phase = KeloHalSpiPhase2Edge,
    .nss_mode = KeloHalSpiNssSoft,
    .baud_prescaller = 0,
    .bit_order = KeloHalSpiMsbFirst,
    .crc_mode = KeloHalSpiCrcDisable,
    .crc_poly = 7,
};

/* Changes only the named fields and leaves the other bits of the registers alone. The bus must be
   active, as the registers are accessed directly. */
void kelo_hal_spi_bus_set_config(ChipSpi* spi, const KeloHalSpiBusCfg* cfg) {
    kelo_check(spi && cfg);
    /* An enabled controller keeps its data width, baud divider and CRC setting, so SPE has to be
       clear for these to take effect. */
    if(!(chip_reg_read(&spi->CR1) & CHIP_SPI_CR1_SPE)) {
        /* DSIZE holds the frame length minus one: a data_width of 8 is written as 7. */
        chip_reg_modify(&spi->CFG1, CHIP_SPI_CFG1_DSIZE | CHIP_SPI_CFG1_MBR | CHIP_SPI_CFG1_CRCEN,
                        chip_field_make(CHIP_SPI_CFG1_DSIZE, cfg->data_width - 1) |
                            chip_field_make(CHIP_SPI_CFG1_MBR, cfg->baud_prescaller) |
                            (cfg->crc_mode == KeloHalSpiCrcEnable ? CHIP_SPI_CFG1_CRCEN : 0));
    }
    /* With software chip select the master reads its own select input from SSI. It must be high
       before MASTER is set below, or the controller sees itself deselected and reports a mode
       fault. */
    if(cfg->nss_mode == KeloHalSpiNssSoft && cfg->mode == KeloHalSpiModeMaster) {
        chip_reg_set_bits(&spi->CR1, CHIP_SPI_CR1_SSI);
    }
    /* Half duplex is mapped to 3 explicitly; the other directions go into the field as their enum
       values, so those values must match the register encoding. */
    uint32_t comm = cfg->transfer_dir == KeloHalSpiDirectionHalfDuplex ? 3u : (uint32_t)cfg->transfer_dir;
    uint32_t cfg2 = chip_field_make(CHIP_SPI_CFG2_COMM, comm) |
                    (cfg->mode == KeloHalSpiModeMaster ? CHIP_SPI_CFG2_MASTER : 0) |
                    (cfg->bit_order == KeloHalSpiLsbFirst ? CHIP_SPI_CFG2_LSBFRST : 0) |
                    (cfg->clk_phase == KeloHalSpiPhase2Edge ? CHIP_SPI_CFG2_CPHA : 0) |
                    (cfg->clk_polarity == KeloHalSpiPolarityHigh ? CHIP_SPI_CFG2_CPOL : 0) |
                    (cfg->nss_mode == KeloHalSpiNssSoft ? CHIP_SPI_CFG2_SSM : 0);
    chip_reg_modify(&spi->CFG2,
                    CHIP_SPI_CFG2_COMM | CHIP_SPI_CFG2_MASTER | CHIP_SPI_CFG2_LSBFRST | CHIP_SPI_CFG2_CPHA |
                        CHIP_SPI_CFG2_CPOL | CHIP_SPI_CFG2_SSM,
                    cfg2);
    if(cfg->transfer_dir == KeloHalSpiDirectionHalfDuplex) chip_reg_set_bits(&spi->CR1, CHIP_SPI_CR1_HDDIR);
    if(cfg->crc_mode == KeloHalSpiCrcEnable) chip_reg_write(&spi->CRCPOLY, cfg->crc_poly);
}

static void kelo_hal_spi_bus_1_handle_event_callback(KeloHalSpiBusHandle* handle, KeloHalSpiBusHandleEvent event) {
    switch(event) {
    case KeloHalSpiBusHandleEventInit:
        /* The level is set before the pin becomes an output, so the display is not selected by a
           low pulse. */
        kelo_hal_gpio_write(handle->cs, true);
        kelo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        kelo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5);
        kelo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5);
        break;
    case KeloHalSpiBusHandleEventDeinit:
        kelo_hal_gpio_write(handle->cs, true);
        kelo_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
        break;
    case KeloHalSpiBusHandleEventActivate:
        /* Configuration comes first because CFG1 is written only while SPE is clear, and CSTART
           needs an enabled controller. Chip select falls last, so the display is not selected
           while clock polarity and mode change. */
        kelo_hal_spi_bus_set_config(handle->bus->spi, &kelo_hal_spi_preset_back_display);
        chip_reg_set_bits(&handle->bus->spi->CR1, CHIP_SPI_CR1_SPE);
        chip_reg_set_bits(&handle->bus->spi->CR1, CHIP_SPI_CR1_CSTART);
        kelo_hal_gpio_write(handle->cs, false);
        break;
    case KeloHalSpiBusHandleEventDeactivate:
        /* Deselects the display before the controller stops. Clearing SPE also lets the next
           Activate write CFG1 again. */
        kelo_hal_gpio_write(handle->cs, true);
        chip_reg_clear_bits(&handle->bus->spi->CR1, CHIP_SPI_CR1_SPE);
        break;
    }
}

KeloHalSpiBusHandle kelo_hal_spi_bus_handle_back_display = {
    .bus = &kelo_hal_spi_bus_1,
    .callback = kelo_hal_spi_bus_1_handle_event_callback,
    .miso = NULL,
    .mosi = &gpio_back_display_spi_sdin,
    .sck = &gpio_back_display_spi_sclk,
    .cs = &gpio_back_display_cs,
};

void kelo_hal_spi_bus_init(KeloHalSpiBus* bus) {
    kelo_check(bus);
    bus->callback(bus, KeloHalSpiBusEventInit);
}

void kelo_hal_spi_bus_deinit(KeloHalSpiBus* bus) {
    kelo_check(bus);
    bus->callback(bus, KeloHalSpiBusEventDeinit);
}

void kelo_hal_spi_bus_handle_init(KeloHalSpiBusHandle* handle) {
    kelo_check(handle);
    handle->callback(handle, KeloHalSpiBusHandleEventInit);
}

void kelo_hal_spi_bus_handle_deinit(KeloHalSpiBusHandle* handle) {
    kelo_check(handle);
    handle->callback(handle, KeloHalSpiBusHandleEventDeinit);
}

/* Has to run before the first kelo_hal_spi_acquire, which needs the mutex and the pins set up
   here. */
void kelo_hal_spi_config_init_early(void) {
    kelo_hal_spi_bus_init(&kelo_hal_spi_bus_1);
    kelo_hal_spi_bus_handle_init(&kelo_hal_spi_bus_handle_back_display);
}

void kelo_hal_spi_config_init(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

/* Takes the mutex, switches the bus on, then lets the handle program the controller; that last
   step writes registers and so needs the active bus. Pair it with kelo_hal_spi_release on the same
   handle. */
void kelo_hal_spi_acquire(KeloHalSpiBusHandle* handle) {
    kelo_check(handle);
    KeloHalSpiBus* bus = handle->bus;
    /* Before waiting for the mutex: the holder acquiring again would wait for itself for ever. */
    kelo_check(!bus->current_handle || kelo_mutex_get_owner(kelo_hal_spi_bus_1_mutex) != kelo_thread_get_current_id());
    bus->callback(bus, KeloHalSpiBusEventLock);
    bus->callback(bus, KeloHalSpiBusEventActivate);
    /* Holds under the mutex because release clears current_handle before it unlocks. */
    kelo_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    handle->callback(handle, KeloHalSpiBusHandleEventActivate);
}

/* Undoes acquire in reverse. The handle is deactivated while the bus is still on, since it writes
   CR1, and the unlock comes last so that the next holder finds current_handle NULL and the bus
   off. */
void kelo_hal_spi_release(KeloHalSpiBusHandle* handle) {
    kelo_check(handle);
    KeloHalSpiBus* bus = handle->bus;
    kelo_check(bus->current_handle == handle);
    handle->callback(handle, KeloHalSpiBusHandleEventDeactivate);
    bus->current_handle = NULL;
    bus->callback(bus, KeloHalSpiBusEventDeactivate);
    bus->callback(bus, KeloHalSpiBusEventUnlock);
}

/* Waits until the status shows a flag, at most timeout milliseconds: a bus that is stuck (its clock
 * off, the controller disabled) ends the wait instead of spinning for ever. The time-out starts only
 * when the flag is not there at once, as for most bytes of a transfer: that first look stays in the
 * byte loop, the rest of the wait out of it. */
static bool __attribute__((noinline)) kelo_hal_spi_wait_timed(ChipSpi* spi, uint32_t flag, uint32_t timeout) {
    /* Converts milliseconds to microseconds, 5 to 5000. The product is 32 bits wide, so a timeout
       above 4294967 wraps to a shorter one. */
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(timeout * 1000U);
    while(!(chip_reg_read(&spi->SR) & flag)) {
        if(kelo_hal_cortex_timer_is_expired(timer)) return false;
    }
    return true;
}

static inline bool kelo_hal_spi_wait(ChipSpi* spi, uint32_t flag, uint32_t timeout) {
    return (chip_reg_read(&spi->SR) & flag) || kelo_hal_spi_wait_timed(spi, flag, timeout);
}

/* Waits for TXC, which shows that the last frame has left the wire and chip select may rise. The
   overrun, end-of-transfer and threshold flags are cleared even after a time-out, so they do not
   carry over into the next transfer. */
bool kelo_hal_spi_bus_end_txrx(KeloHalSpiBusHandle* handle, uint32_t timeout) {
    kelo_check(handle);
    ChipSpi* spi = handle->bus->spi;
    bool done = kelo_hal_spi_wait(spi, CHIP_SPI_SR_TXC, timeout);
    chip_reg_write(&spi->IFCR, CHIP_SPI_IFCR_OVRC | CHIP_SPI_IFCR_EOTC | CHIP_SPI_IFCR_TXTFC);
    return done;
}

/* Needs a handle that currently holds the bus. The timeout applies to each wait, not to the whole
   buffer: 100 bytes with a timeout of 10 can take up to about 1010 ms, counting the final wait.
   False can mean that part of the buffer was already sent. */
bool kelo_hal_spi_bus_tx(KeloHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    kelo_check(handle);
    kelo_check(handle->bus->current_handle == handle);
    kelo_check(buffer);
    kelo_check(size > 0);
    ChipSpi* spi = handle->bus->spi;
    for(size_t i = 0; i < size; i++) {
        if(!kelo_hal_spi_wait(spi, CHIP_SPI_SR_TXP, timeout)) return false;
        chip_reg_write(&spi->TXDR, buffer[i]);
    }
    /* TXP only says there is room for another frame, so bytes can still be in the FIFO here.
       Without this wait a release could raise chip select in the middle of a frame. */
    return kelo_hal_spi_bus_end_txrx(handle, timeout);
}
