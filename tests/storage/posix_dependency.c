/* Stands for dependency code that reads files through the standard C streams, as the Lottie loader
 * does: open with "r", seek to the end for the size, seek back, read everything, close. */
#include "posix_dependency.h"

#include <stdio.h>
#include <stdlib.h>

long posix_dependency_read_all(const char* path, char* buffer, long capacity) {
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size >= 0 && size <= capacity && fseek(file, 0, SEEK_SET) == 0) {
        if (fread(buffer, 1, (size_t)size, file) != (size_t)size) size = -1;
    } else {
        size = -1;
    }
    fclose(file);
    return size;
}

int posix_dependency_write(const char* path, const char* mode, const char* text) {
    FILE* file = fopen(path, mode);
    if (!file) return -1;
    int result = fputs(text, file) < 0 ? -1 : 0;
    if (fclose(file) != 0) result = -1;
    return result;
}
