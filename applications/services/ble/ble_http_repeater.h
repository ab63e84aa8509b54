/*
 * HTTP over BLE (thread "BleHttp", tag "BleHttp"): the bytes a phone writes into the Nordic UART's Rx go
 * unchanged to a TCP connection to the web server on 127.0.0.1 port 80, and the server's bytes come back
 * as Tx values of at most 237 bytes, each confirmed by the co-processor within 4000 ms (else the session
 * is reset). The session counter "Uart Cnt" tells the phone where an exchange ends: when a connection
 * that carried a request closes, the device writes its number (1 for the first, then one more for each);
 * the phone resets the count by writing a 4-byte 0.
 *
 * The phone's writes never hold the BLE thread: they wait in a 16 KiB buffer until the connection is up
 * (a full buffer resets the session). The BLE service calls init once from its start-up, start after
 * every Enable answer and stop after every Disable answer, all on its own thread; start and stop that
 * cannot take their lock within 100 ms do nothing.
 */
#pragma once

#include "ble.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Once (a second call is a broken contract). */
void ble_http_repeater_init(void);
/* Starts the repeater unless one runs. */
void ble_http_repeater_start(Ble* ble);
/* Stops the running repeater (its connection closes without a counter write) and waits for its thread. */
void ble_http_repeater_stop(void);

#ifdef __cplusplus
}
#endif
