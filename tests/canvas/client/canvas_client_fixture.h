/*
 * The "canvas_client" command of the canvas scenario's device: a drawing client as the display
 * endpoints are one, on a thread of its own. It starts the canvas through the desktop when it is not
 * running, then asks it and prints the answer and the loader's priority.
 *
 *   canvas_client show OWNER PRIORITY front|back   a text and an image on the front, or a text on the back
 *   canvas_client clear [OWNER]
 */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void canvas_client_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
