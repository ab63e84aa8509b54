/* The C library's printf family and character input and output, routed to the calling thread. */
#include <kelo_base.h>
#include <kelo_check.h>
#include <kelo_log.h>
#include <kelo_thread.h>
#include <libc_port.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "print.h"

/* Without a current thread (before the scheduler, or in a kernel task such as the timer task) there is
 * no stdout: such output goes where the output of a thread without a sink goes, the log's raw output,
 * instead of crashing the printing code. */
static size_t print_stdout_write(const char* data, size_t size) {
    if(kelo_thread_get_current() == NULL) {
        kelo_log_tx((const uint8_t*)data, size);
        return size;
    }
    return kelo_thread_stdout_write(data, size);
}

void _putchar(char character) {
    print_stdout_write(&character, 1U);
}

static void print_to_stdout(char character, void* context) {
    (void)context;
    _putchar(character);
}

typedef struct {
    char* buffer;
    size_t size;
    size_t position;
} PrintBuffer;

/* Keeps what fits with room for the terminator; the count goes on regardless. */
static void print_to_buffer(char character, void* context) {
    PrintBuffer* buffer = context;
    if(buffer->position + 1U < buffer->size) {
        buffer->buffer[buffer->position] = character;
    }
    buffer->position++;
}

static int print_to_buffer_terminated(char* buffer, size_t size, const char* format, va_list args) {
    PrintBuffer target = {buffer, size, 0U};
    int count = print_format(print_to_buffer, &target, format, args);
    if(size > 0U) {
        buffer[target.position < size ? target.position : size - 1U] = '\0';
    }
    return count;
}

int __wrap_vprintf(const char* format, va_list args) {
    return print_format(print_to_stdout, NULL, format, args);
}

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = __wrap_vprintf(format, args);
    va_end(args);
    return count;
}

int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return print_to_buffer_terminated(buffer, size, format, args);
}

int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = print_to_buffer_terminated(buffer, size, format, args);
    va_end(args);
    return count;
}

int __wrap_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = print_to_buffer_terminated(buffer, SIZE_MAX, format, args);
    va_end(args);
    return count;
}

int __wrap_puts(const char* text) {
    size_t count = print_stdout_write(text, strlen(text));
    count += print_stdout_write("\n", 1U);
    return (int)count;
}

int __wrap_putchar(int character) {
    char c = (char)character;
    print_stdout_write(&c, 1U);
    return (unsigned char)c;
}

/* In a firmware thread the standard streams are the thread's standard output; any other stream is a
 * file of the storage service's POSIX layer and goes to the C library (libc_port.h). Outside firmware
 * threads a stream other than stdout belongs to code beside the firmware. */
static bool print_is_host_stream(FILE* stream) {
    if(stream != stdout && stream != stderr) return true;
    return stream != stdout && kelo_thread_get_current() == NULL;
}

int __wrap_putc(int character, FILE* stream) {
    if(print_is_host_stream(stream)) return libc_port_foreign_putc(character, stream);
    return __wrap_putchar(character);
}

int __wrap_fputc(int character, FILE* stream) {
    if(print_is_host_stream(stream)) return libc_port_foreign_putc(character, stream);
    return __wrap_putchar(character);
}

int __wrap_fputs(const char* text, FILE* stream) {
    if(print_is_host_stream(stream)) return libc_port_foreign_fputs(text, stream);
    return (int)print_stdout_write(text, strlen(text));
}

int __wrap_fflush(FILE* stream) {
    if(stream == stdout && kelo_thread_get_current() != NULL) {
        kelo_thread_stdout_flush();
    }
    /* The C library's own buffer too, so nothing is left behind when the process ends. */
    libc_port_foreign_fflush(stream);
    return 0;
}

int __wrap_fgetc(FILE* stream) {
    if(stream != stdin && stream != stdout && stream != stderr) return libc_port_foreign_fgetc(stream);
    if(stream != stdin || kelo_thread_get_current() == NULL) {
        return -1;
    }
    char c = 0;
    if(kelo_thread_stdin_read(&c, 1U, KeloWaitForever) != 1U) {
        return -1;
    }
    return (unsigned char)c;
}

/* The host library's inline getchar reads with getc. */
int __wrap_getc(FILE* stream) {
    return __wrap_fgetc(stream);
}

int __wrap_getchar(void) {
    return __wrap_fgetc(stdin);
}

/* The host C library's assertion routine (the device library's is __assert_func, with the same
 * outcome): the failed expression is the crash message. */
__attribute__((noreturn)) void __wrap___assert_fail(const char* expression, const char* file, unsigned int line,
                                                    const char* function) {
    (void)file;
    (void)line;
    (void)function;
    kelo_crash(expression);
}

__attribute__((noreturn)) void __wrap_abort(void) {
    kelo_crash("AbortHandler");
}
