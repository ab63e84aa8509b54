/* Streams of the host process. The executables that link the firmware's printf routing wrap the
 * character output calls, so the host C library's own entry points are the __real_ names. */
#include "libc_port.h"

int __real_putc(int character, FILE* stream);
int __real_fputs(const char* text, FILE* stream);
int __real_fflush(FILE* stream);
int __real_fgetc(FILE* stream);

int libc_port_foreign_putc(int character, FILE* stream) {
    return __real_putc(character, stream);
}

int libc_port_foreign_fputs(const char* text, FILE* stream) {
    return __real_fputs(text, stream);
}

void libc_port_foreign_fflush(FILE* stream) {
    __real_fflush(stream);
}

int libc_port_foreign_fgetc(FILE* stream) {
    return __real_fgetc(stream);
}
