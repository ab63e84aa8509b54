/* Inside the link: steps exposed for their tests. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Net samples of a low CTS that mean the peer is there. */
#define INTERCOM_PRESENCE_COUNT 10

/* One CTS sample of the presence detection: low adds 1, high takes 1 away; the result is the new
 * count, at least 0 unless the peer is there (INTERCOM_PRESENCE_COUNT). */
int32_t intercom_presence_step(int32_t count, bool cts_high);

#ifdef __cplusplus
}
#endif
