/*
 * Runs I2C transfers as bus master by polling, for one holder of the bus at a time. Acquiring
 * takes the bus mutex, records the handle and powers and configures the peripheral and its pins;
 * releasing undoes this in reverse order. The transfer calls check that their handle is the
 * current holder, so each must lie between acquire and release. They all end in one transfer
 * routine that splits the data into pieces and reports failure as false, while misuse crashes.
 */
#include "kelo_hal_i2c.h"

#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_thread.h"

#define TAG "KeloHalI2c"

#define I2C_MAX_PIECE 255U

static KeloMutex* kelo_hal_i2c_bus_1_mutex = NULL;

/* The bus part of acquire and release: Lock and Unlock work on the mutex, Activate and Deactivate
   on the peripheral clock. Init must have created the mutex before the first Lock. */
static void kelo_hal_i2c_bus_1_event(KeloHalI2cBus* bus, KeloHalI2cBusEvent event) {
    switch(event) {
    case KeloHalI2cBusEventInit:
        kelo_hal_i2c_bus_1_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        bus->current_handle = NULL;
        break;
    case KeloHalI2cBusEventDeinit:
        kelo_mutex_free(kelo_hal_i2c_bus_1_mutex);
        kelo_hal_i2c_bus_1_mutex = NULL;
        break;
    case KeloHalI2cBusEventLock:
        kelo_check(kelo_mutex_acquire(kelo_hal_i2c_bus_1_mutex, KeloWaitForever) == KeloStatusOk);
        break;
    case KeloHalI2cBusEventUnlock:
        kelo_check(kelo_mutex_release(kelo_hal_i2c_bus_1_mutex) == KeloStatusOk);
        break;
    case KeloHalI2cBusEventActivate: {
        /* The clock selection register is shared with other peripherals, so its read and write
           back must not be interrupted. */
        __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
        kelo_hal_bus_enable(KeloHalBusI2C1);
        chip_reg_modify(&CHIP_RCC->CCIPR1, CHIP_RCC_CCIPR1_I2C1SEL,
                        chip_field_make(CHIP_RCC_CCIPR1_I2C1SEL, CHIP_RCC_CCIPR1_I2C1SEL_PCLK1));
        __kelo_critical_exit(__kelo_critical_info);
        break;
    }
    case KeloHalI2cBusEventDeactivate:
        kelo_hal_bus_disable(KeloHalBusI2C1);
        break;
    }
}

/* Configures pins and registers afresh on each acquire, so nothing set by an earlier holder needs
   to survive. */
static void kelo_hal_i2c_bus_handle_1_event(KeloHalI2cBusHandle* handle, KeloHalI2cBusHandleEvent event) {
    ChipI2c* i2c = handle->bus->i2c;
    if(event == KeloHalI2cBusHandleEventActivate) {
        kelo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4);
        kelo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4);

        /* The peripheral must be disabled while timing and filters change; it is enabled again
           once they are set. */
        chip_reg_clear_bits(&i2c->CR1, CHIP_I2C_CR1_PE);
        /* Analog filter on, no digital filter, clock stretching allowed, no general call. */
        chip_reg_modify(&i2c->CR1, CHIP_I2C_CR1_ANFOFF | CHIP_I2C_CR1_DNF | CHIP_I2C_CR1_NOSTRETCH | CHIP_I2C_CR1_GCEN,
                        0);
        chip_reg_write(&i2c->TIMINGR, KELO_HAL_I2C_TIMING_400KHZ);
        chip_reg_write(&i2c->OAR1, 0); /* no own address, 7-bit own address size */
        chip_reg_clear_bits(&i2c->OAR2, CHIP_I2C_OAR2_OA2EN);
        chip_reg_set_bits(&i2c->CR1, CHIP_I2C_CR1_PE);
        /* Acknowledge on, automatic end mode. */
        chip_reg_modify(&i2c->CR2, CHIP_I2C_CR2_NACK, CHIP_I2C_CR2_AUTOEND);
    } else {
        /* The peripheral stops before its pins are taken away from it. */
        chip_reg_clear_bits(&i2c->CR1, CHIP_I2C_CR1_PE);
        kelo_hal_gpio_write(&gpio_i2c_scl, true);
        kelo_hal_gpio_write(&gpio_i2c_sda, true);
        kelo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
        kelo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
    }
}

KeloHalI2cBus kelo_hal_i2c_bus_1 = {
    .i2c = CHIP_I2C1,
    .current_handle = NULL,
    .callback = kelo_hal_i2c_bus_1_event,
};

KeloHalI2cBusHandle kelo_hal_i2c_handle_1 = {
    .bus = &kelo_hal_i2c_bus_1,
    .callback = kelo_hal_i2c_bus_handle_1_event,
};

void kelo_hal_i2c_init_early(void) {
    kelo_hal_i2c_bus_1.callback(&kelo_hal_i2c_bus_1, KeloHalI2cBusEventInit);
}

void kelo_hal_i2c_deinit_early(void) {
    kelo_hal_i2c_bus_1.callback(&kelo_hal_i2c_bus_1, KeloHalI2cBusEventDeinit);
}

void kelo_hal_i2c_init(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

/* Blocks without a time limit while another thread holds the bus. The handle is configured last
   because its registers need the clock that the bus activation starts. */
void kelo_hal_i2c_acquire(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    KeloHalI2cBus* bus = handle->bus;
    /* Before waiting for the mutex: the holder acquiring again would wait for itself for ever. */
    kelo_check(!bus->current_handle || kelo_mutex_get_owner(kelo_hal_i2c_bus_1_mutex) != kelo_thread_get_current_id());
    bus->callback(bus, KeloHalI2cBusEventLock);
    kelo_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    bus->callback(bus, KeloHalI2cBusEventActivate);
    handle->callback(handle, KeloHalI2cBusHandleEventActivate);
}

void kelo_hal_i2c_release(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    KeloHalI2cBus* bus = handle->bus;
    kelo_check(bus->current_handle == handle);
    handle->callback(handle, KeloHalI2cBusHandleEventDeactivate);
    bus->callback(bus, KeloHalI2cBusEventDeactivate);
    /* Cleared before the mutex is released, because the next holder checks right after locking
       that no handle is set. */
    bus->current_handle = NULL;
    bus->callback(bus, KeloHalI2cBusEventUnlock);
}

/* Waits until at least one of the flags is set, or, with set false, until all are clear. The flags
   are read before the timer, so a condition already met succeeds even when the time is up. */
static bool kelo_hal_i2c_wait(ChipI2c* i2c, uint32_t flags, bool set, KeloHalCortexTimer timer) {
    while(((chip_reg_read(&i2c->ISR) & flags) != 0) != set) {
        if(kelo_hal_cortex_timer_is_expired(timer)) {
            return false;
        }
    }
    return true;
}

/* A non-null rx makes this a read, otherwise it is a write. The timeout is in milliseconds and one
   timer covers the whole transfer, with the wait for a free bus and all pieces. */
static bool kelo_hal_i2c_transfer(KeloHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx,
                                  const uint8_t* tx, size_t size, KeloHalI2cBegin begin, KeloHalI2cEnd end,
                                  uint32_t timeout) {
    kelo_check(handle && handle->bus->current_handle == handle);
    kelo_check(size == 0 || rx || tx);
    ChipI2c* i2c = handle->bus->i2c;
    bool read = rx != NULL;
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(timeout * 1000U);

    uint32_t start = 0;
    if(begin == KeloHalI2cBeginStart) {
        start = CHIP_I2C_CR2_START;
    } else if(begin == KeloHalI2cBeginRestart) {
        /* A 10-bit read after a restart sends only the address header again, as the device was
           fully addressed before. */
        start = CHIP_I2C_CR2_START | ((ten_bit && read) ? CHIP_I2C_CR2_HEAD10R : 0);
    }
    /* Only a plain start waits for a free bus; before a restart or a continuation the bus is busy
       with this same transfer. */
    if(begin == KeloHalI2cBeginStart && !kelo_hal_i2c_wait(i2c, CHIP_I2C_ISR_BUSY, false, timer)) {
        return false;
    }

    /* The address goes into the field as the caller passes it; nothing here converts between 7-bit
       and 10-bit forms. */
    uint32_t fixed = chip_field_make(CHIP_I2C_CR2_SADD, address) | (ten_bit ? CHIP_I2C_CR2_ADD10 : 0) |
                     (read ? CHIP_I2C_CR2_RD_WRN : 0);
    size_t done = 0;
    bool ok = true;
    /* NBYTES holds at most 255, so 600 bytes go as 255, 255 and 90. The test is at the end so that
       size 0 still runs one round, with a piece of 0 bytes. */
    do {
        size_t piece = size - done > I2C_MAX_PIECE ? I2C_MAX_PIECE : size - done;
        bool last = done + piece == size;
        /* RELOAD keeps the transfer open for more bytes. It is used for pieces before the last,
           and for a last piece that is to end with neither a stop nor a restart. */
        uint32_t end_mode = CHIP_I2C_CR2_RELOAD;
        if(last && end == KeloHalI2cEndStop) {
            end_mode = CHIP_I2C_CR2_AUTOEND;
        } else if(last && end == KeloHalI2cEndAwaitRestart) {
            end_mode = 0;
        }
        chip_reg_write(&i2c->CR2, fixed | chip_field_make(CHIP_I2C_CR2_NBYTES, (uint32_t)piece) | end_mode | start);
        start = 0; /* the pieces after the first continue the transfer */

        size_t moved = 0;
        while(moved < piece && !kelo_hal_cortex_timer_is_expired(timer)) {
            /* One status reading serves all three tests. The data flags come before STOPF, so a
               received byte still waiting is fetched before the loop gives up. */
            uint32_t isr = chip_reg_read(&i2c->ISR);
            if(!read && (isr & CHIP_I2C_ISR_TXIS)) {
                chip_reg_write(&i2c->TXDR, tx[done + moved++]);
            } else if(read && (isr & CHIP_I2C_ISR_RXNE)) {
                rx[done + moved++] = (uint8_t)chip_reg_read(&i2c->RXDR);
            } else if((isr & CHIP_I2C_ISR_STOPF) && !(isr & (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR))) {
                break; /* aborted, as after a NACK */
            }
        }

        if(moved == piece) {
            /* Only a last piece with a stop ends in STOPF; the others report TC or TCR and leave
               the bus held. */
            uint32_t condition =
                (last && end == KeloHalI2cEndStop) ? CHIP_I2C_ISR_STOPF : (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
            ok = kelo_hal_i2c_wait(i2c, condition, true, timer);
        } else {
            ok = false;
        }
        /* Cleared after failures too: a STOPF left over would look like an abort to the next
           transfer. */
        chip_reg_write(&i2c->ICR, CHIP_I2C_ICR_STOPCF | CHIP_I2C_ICR_NACKCF);
        done += piece;
    } while(ok && done < size);
    return ok;
}

bool kelo_hal_i2c_tx_ext(KeloHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         KeloHalI2cBegin begin, KeloHalI2cEnd end, uint32_t timeout) {
    return kelo_hal_i2c_transfer(handle, address, ten_bit, NULL, data, size, begin, end, timeout);
}

bool kelo_hal_i2c_rx_ext(KeloHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         KeloHalI2cBegin begin, KeloHalI2cEnd end, uint32_t timeout) {
    kelo_check(data || size == 0);
    /* Stands in for a null buffer when size is 0, because a null rx would turn the read into a
       write. No byte is stored in it. */
    static uint8_t nothing;
    return kelo_hal_i2c_transfer(handle, address, ten_bit, data ? data : &nothing, NULL, size, begin, end, timeout);
}

bool kelo_hal_i2c_tx(KeloHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    kelo_check(timeout > 0);
    return kelo_hal_i2c_tx_ext(handle, address, false, data, size, KeloHalI2cBeginStart, KeloHalI2cEndStop, timeout);
}

/* Two separate transfers with a stop between them, not a repeated start. The read is skipped if
   the write fails, and each has the full timeout, so the call can take twice that long. */
bool kelo_hal_i2c_trx(KeloHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    return kelo_hal_i2c_tx(handle, address, tx_data, tx_size, timeout) &&
           kelo_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, KeloHalI2cBeginStart, KeloHalI2cEndStop,
                               timeout);
}

bool kelo_hal_i2c_read_reg_8(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout) {
    kelo_check(handle);
    return kelo_hal_i2c_trx(handle, i2c_addr, &reg_addr, 1, data, 1, timeout);
}

/* Sends the start address once and then reads len bytes in one transfer, so the device itself must
   step through its memory. */
bool kelo_hal_i2c_read_mem(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout) {
    kelo_check(handle);
    return kelo_hal_i2c_trx(handle, i2c_addr, &mem_addr, 1, data, len, timeout);
}

bool kelo_hal_i2c_write_reg_8(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout) {
    kelo_check(handle);
    const uint8_t bytes[2] = {reg_addr, data};
    return kelo_hal_i2c_tx(handle, i2c_addr, bytes, sizeof(bytes), timeout);
}

bool kelo_hal_i2c_write_reg_16(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout) {
    kelo_check(handle);
    /* High byte first: 0x1234 for register 0x05 goes out as 05, 12, 34. */
    const uint8_t bytes[3] = {reg_addr, (uint8_t)(data >> 8), (uint8_t)data};
    return kelo_hal_i2c_tx(handle, i2c_addr, bytes, sizeof(bytes), timeout);
}
