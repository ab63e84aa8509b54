/*
 * The "storage" command: listing, reading and writing files, copying, renaming, removing, directory
 * creation, digests, formatting and re-partitioning of the card, for a shell user or a tool on the
 * other end of a session.
 *
 * Two sub-commands move arbitrary bytes through the session's pipe with flow control:
 * "storage write_chunk PATH COUNT" prints "Ready\r\n" and appends exactly COUNT bytes read from the
 * session (a transfer that stalls for 30 s ends and closes the file); "storage read_chunks PATH BLOCK"
 * prints "Size: N\r\n", then for each block "\r\nReady?\r\n", waits for any one byte and sends the block.
 */
#pragma once

#include "cli.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A chunked upload that receives nothing for this long ends and closes its file. */
#define STORAGE_CLI_CHUNK_INACTIVITY_MS 30000U

void storage_command(PipeSide* pipe, KeloString* args, void* context);
void storage_cli_print_usage(void);
void storage_cli_print_error(FS_Error error);

#ifdef __cplusplus
}
#endif
