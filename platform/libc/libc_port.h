/*
 * C library port: what the firmware needs from the C library beyond the standard calls, where the
 * host and the device differ.
 *
 * Stands in for the device C library's retargeting layer. Offers:
 * - Memory marks: heap bytes that must not be touched (a free block, the slack past a request) and
 *   bytes that may be again, and a read that ignores the marks (the heap's own block headers). No-ops
 *   where no memory checker runs (the device, the plain host build); AddressSanitizer's marks in the
 *   sanitizer build.
 * - Foreign memory: a block that the C library or a system library allocated itself, outside the
 *   firmware heap, goes back to that allocator. The device has none; on the host a shared system
 *   library may hand out a buffer that its caller frees.
 * - Foreign streams: streams the firmware's printf routing does not own reach the C library past it:
 *   files opened through the storage service's POSIX layer, and on the host the streams of code outside
 *   firmware threads (the kernel's reports, the test framework).
 * Guarantees: any context may call them; none blocks.
 * Leaves out: everything the standard calls already give.
 */
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

void libc_port_memory_poison(const void* address, size_t size);
void libc_port_memory_unpoison(const void* address, size_t size);
void libc_port_memory_read_unchecked(void* destination, const void* address, size_t size);

void libc_port_foreign_free(void* pointer);
void* libc_port_foreign_realloc(void* pointer, size_t size);

int libc_port_foreign_putc(int character, FILE* stream);
int libc_port_foreign_fputs(const char* text, FILE* stream);
void libc_port_foreign_fflush(FILE* stream);
int libc_port_foreign_fgetc(FILE* stream);

#ifdef __cplusplus
}
#endif
