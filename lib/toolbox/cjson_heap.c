#include "cjson_heap.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

void cjson_heap_install(void) {
    /* The names bind to the firmware heap at link time, like every allocation of the image. */
    cJSON_Hooks hooks = {.malloc_fn = malloc, .free_fn = free};
    cJSON_InitHooks(&hooks);
}
