#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The file's size after reading it whole into buffer, or -1. */
long posix_dependency_read_all(const char* path, char* buffer, long capacity);
/* Writes text with a C stream of the given mode; 0 on success. */
int posix_dependency_write(const char* path, const char* mode, const char* text);

#ifdef __cplusplus
}
#endif
