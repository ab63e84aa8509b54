/*
 * Desktop: decides which application runs. At start it launches "Power On"; afterwards the mode
 * switch picks a default application per position, and any part may ask to replace the running
 * application by name. A change goes through a handshake with the running application (AboutToExit,
 * then the loader's Exit) while a black overlay fades the front display out; a mask animation then
 * reveals the next application. A start error is shown by the message application.
 * Record "desktop"; thread "DesktopSrv".
 *
 * A NULL desktop or name is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* Queues a request for the named application (display name or application id) with its arguments
 * (NULL or empty: none); does not wait. False, with a warning, when the request queue is full. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
/* Drops a request for the named application (as it was asked for) that has not started yet, for an
 * asker that gave up waiting for it; does not wait. */
void desktop_withdraw_request(Desktop* desktop, const char* name);
/* While pinned, moves of the mode switch are ignored (a test of the switch pins itself); at the unpin
 * a switch that stands elsewhere than before is handled as a move. */
void desktop_pin_current_app(Desktop* desktop, bool pin);

int32_t desktop_srv(void* context);

#ifdef __cplusplus
}
#endif
