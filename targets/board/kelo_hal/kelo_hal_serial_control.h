/*
 * Serial-port ownership and the log console.
 *
 * One thread, "SerialControlDriver", owns the six port handles and serves acquire, release, busy and
 * log-port requests in arrival order; each call blocks until it is served. The log writes through the
 * configured log port exactly while no one holds that port (at boot USART6 at 230400 baud).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Late stage: creates the owner and attaches the log to USART6 at 230400 baud. */
void kelo_hal_serial_control_init(void);

/* The free port's handle, or NULL when it is taken; the caller initialises the port itself. */
KeloHalSerialHandle* kelo_hal_serial_control_acquire(KeloHalSerialId serial_id);
/* The owner de-initialises the port. Releasing a port that is not taken fails the check. */
void kelo_hal_serial_control_release(KeloHalSerialHandle* handle);
bool kelo_hal_serial_control_is_busy(KeloHalSerialId serial_id);

/* Log to this port at this rate (9600 to 4,000,000); KeloHalSerialIdMax stops console logging.
 * Before kelo_hal_serial_control_init it does nothing. */
void kelo_hal_serial_control_set_logging_config(KeloHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
