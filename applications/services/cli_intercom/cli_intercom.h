/*
 * The co-processor's command line over the link channel Cli (service "CliIntercomSrv", record
 * "cli_intercom").
 *
 * One local pipe side at a time is connected to a remote shell of the co-processor: bytes written into
 * the pipe's other end reach the co-processor's shell, its output comes back into the pipe. The remote
 * shell ends on a Disconnect from either side, a broken pipe, a failed send or a link error.
 *
 * Channel records: byte 0 is type << 6 | length, then length bytes (Spawn 0 and Disconnect 1 with
 * length 0, Data 2 with 1-63 bytes).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_INTERCOM_RECORD "cli_intercom"

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1, /* a remote shell already runs */
    CliIntercomSpawnStatusTimeout = 2,      /* the Spawn was not sent in time */
} CliIntercomSpawnStatus;

typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

#define CLI_INTERCOM_DATA_MAX 63U

typedef struct CliIntercom CliIntercom;

/* The service entry of the service table. Never returns. */
int32_t cli_intercom_srv(void* context);

/* Attaches the pipe side and opens a remote shell; blocks until the service has done it. With
 * close_pipe_on_detach the side is closed when the remote shell ends. A NULL pipe crashes. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach);

/* Waits until the current remote shell has ended; returns at once when none runs. */
void cli_intercom_join(CliIntercom* cli_intercom);

/* Bytes from the co-processor that could not be delivered (no remote shell, or a pipe that stayed
 * full), and frames that broke the channel's protocol. */
uint32_t cli_intercom_get_dropped_bytes(CliIntercom* cli_intercom);
uint32_t cli_intercom_get_dropped_frames(CliIntercom* cli_intercom);

#ifdef __cplusplus
}
#endif
