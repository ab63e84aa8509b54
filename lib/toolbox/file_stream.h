/*
 * A stream over a file of the storage service. Positions and sizes are the file's, cut to size_t.
 */
#pragma once

#include "storage.h"
#include "stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed file stream on the storage; the File handle belongs to the stream. */
Stream* file_stream_alloc(Storage* storage);
/* Opens as storage_file_open does. A stream of another kind is a broken contract. */
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
/* The File's last error. */
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
