/*
 * Whole small files that survive a power cut during their rewrite.
 *
 * A rewrite goes to a temporary file beside the target (the target's name with ".tmp"), which is
 * synced and then renamed over the target. The storage's rename removes the target first, so a cut
 * can leave the target missing or cut short while the temporary holds the complete new content: a
 * reader that finds the target missing or invalid takes a valid temporary instead and drops it
 * otherwise (safe_file_recover).
 *
 * Files are read whole into one buffer of at most SAFE_FILE_SIZE_MAX bytes (or the reader's own
 * bound): a larger file is refused so that a bad file cannot exhaust the heap at every boot.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAFE_FILE_SIZE_MAX (64u * 1024u)
#define SAFE_FILE_TEMP_SUFFIX ".tmp"

typedef enum {
    SafeFileOk = 0,
    SafeFileOpenFailed = 1,    /* could not open (for reading: also a missing file) */
    SafeFileEmpty = 2,         /* size 0 */
    SafeFileTooLarge = 3,      /* above SAFE_FILE_SIZE_MAX */
    SafeFileShortRead = 4,     /* fewer bytes than the size */
    SafeFileShortWrite = 5,    /* fewer bytes written, or the sync failed */
    SafeFileReplaceFailed = 6, /* the temporary could not take the target's place */
} SafeFileStatus;

/* The temporary of path: path followed by SAFE_FILE_TEMP_SUFFIX. */
void safe_file_temp_path(const char* path, KeloString* out);

/* Reads the whole file: on SafeFileOk *text is a heap buffer of *size bytes and a terminator (the
 * caller frees it), otherwise *text is NULL. */
SafeFileStatus safe_file_read(Storage* storage, const char* path, char** text, size_t* size);

/* safe_file_read with a bound of size_max bytes instead of SAFE_FILE_SIZE_MAX. */
SafeFileStatus safe_file_read_bounded(Storage* storage, const char* path, size_t size_max, char** text, size_t* size);

/* A reader's document of one file, or NULL when the file is missing or not valid. */
typedef void* (*SafeFileLoad)(Storage* storage, const char* path, void* context);

/* Settles the temporary of path once its reader has read path into document (NULL: missing or
 * invalid). Without a document, a temporary that load takes gives the document instead, and
 * *from_temporary is set: the caller must write it as the file. The temporary is removed in any
 * case: a taken one is rewritten, any other is older than the file or incomplete. */
void* safe_file_recover(Storage* storage, const char* path, void* document, SafeFileLoad load, void* context,
                        bool* from_temporary);

/* Writes size bytes as the new content of path through its temporary (see above). On failure the
 * target keeps its old content, or is missing with the complete temporary beside it. */
SafeFileStatus safe_file_write(Storage* storage, const char* path, const void* data, size_t size);

/* Replaces the file to with the complete file from (which goes away), through a journal file that
 * names both and from's size, so that a power cut leaves a state safe_file_replace_recover settles:
 * the old file to, or the new one whole. One replace at a time per journal. False when the journal
 * or the rename failed (from is then removed unless the rename had begun: the journal finishes it). */
bool safe_file_replace(Storage* storage, const char* journal, const char* from, const char* to);

/* Settles a replace that a cut interrupted: one whose journal is whole is done again from its
 * complete source; a journal cut short is dropped (the old file never went; the source, which it no
 * longer names, stays beside it). Call it before anything reads the replaced files. */
void safe_file_replace_recover(Storage* storage, const char* journal);

#ifdef __cplusplus
}
#endif
