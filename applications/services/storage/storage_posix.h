/*
 * The C library's file calls over the storage service, for dependency code that reads files through
 * the standard C streams (the Lottie loader).
 *
 * The descriptor calls below are the C library's low-level file hooks; descriptors are the lowest
 * free numbers from 0 and index storage File handles (the standard streams do not come through
 * here). fopen of the objects of a dependency is routed to storage_posix_fopen by the link
 * (vantrel_route_stdio_to_storage in cmake/storage_posix.cmake): their streams are C library streams
 * whose reads, writes, seeks and closes come back to these calls, so fread, fseek, ftell and fclose
 * work unchanged. Other code keeps the host's fopen.
 *
 * One thread at a time; an unknown descriptor is a broken contract. Storage errors show as -1 (open,
 * seek) or short counts; errno is not set.
 */
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stat;

/* O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_TRUNC, O_APPEND and O_EXCL in their POSIX meanings. */
int _open(const char* filename, int oflag);
int _close(int fd);
ssize_t _read(int fd, void* buf, size_t count);
ssize_t _write(int fd, const void* buf, size_t count);
/* The new position, or -1 for a target before the start (SEEK_END clamps to 0), beyond 4 GiB or an
 * unknown whence. */
off_t _lseek(int fd, off_t pos, int whence);
/* A regular file of the file's size. */
int _fstat(int fd, struct stat* buf);
int _isatty(int fd);

/* A C stream over a storage path with a C stream mode ("r", "rb", "w+", "a", "wx", ...); NULL when the
 * file cannot be opened. */
FILE* storage_posix_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
