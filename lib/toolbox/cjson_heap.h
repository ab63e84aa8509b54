/*
 * cJSON on the firmware heap: its allocation hooks go to the firmware's malloc and free, so JSON
 * documents count in the heap figures and running out ends in the heap's crash, never in NULL.
 *
 * The library is a shared one and would otherwise allocate from the host's heap. Start-up installs
 * the hooks before any thread runs; the JSON modules of the toolbox install them again on use (the
 * call is idempotent), so code that runs without the start-up (tests, host tools) is served alike.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void cjson_heap_install(void);

#ifdef __cplusplus
}
#endif
