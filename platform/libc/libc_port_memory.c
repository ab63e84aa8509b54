/* Memory marks and foreign blocks of the host C library. The executables that link the firmware heap
 * wrap the allocation calls, so the host allocator's own entry points are the __real_ names. */
#include "libc_port.h"

#include <stdint.h>

#ifdef VANTREL_SANITIZE
#include <sanitizer/asan_interface.h>
#endif

void __real_free(void* pointer);
void* __real_realloc(void* pointer, size_t size);

void libc_port_memory_poison(const void* address, size_t size) {
#ifdef VANTREL_SANITIZE
    ASAN_POISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

void libc_port_memory_unpoison(const void* address, size_t size) {
#ifdef VANTREL_SANITIZE
    ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

/* Byte by byte through volatile reads, so no checked copy routine is called in its place. */
#ifdef VANTREL_SANITIZE
__attribute__((no_sanitize("address")))
#endif
void libc_port_memory_read_unchecked(void* destination, const void* address, size_t size) {
    const volatile uint8_t* from = (const volatile uint8_t*)address;
    uint8_t* to = (uint8_t*)destination;
    for(size_t i = 0; i < size; i++) {
        to[i] = from[i];
    }
}

void libc_port_foreign_free(void* pointer) {
    __real_free(pointer);
}

void* libc_port_foreign_realloc(void* pointer, size_t size) {
    return __real_realloc(pointer, size);
}
