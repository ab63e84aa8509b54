#pragma once

/* The front and back display services as sinks: the same records and interface, with nothing behind
 * them. A device built with these in place of the two services runs the GUI, its applications and
 * their rendering as the product does, while no frame reaches a driver, a bus or a panel. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t front_display_sink_srv(void* context);
int32_t back_display_sink_srv(void* context);

#ifdef __cplusplus
}
#endif
