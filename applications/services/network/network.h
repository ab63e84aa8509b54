/*
 * The IP stack's service: the start-up hook that starts lwIP in its thread "LwipWorker" and then
 * publishes record "network", the per-thread set-up of the sequential interface, and "netstat".
 *
 * A thread that uses sockets or netconns (directly or through the web library) opens "network"
 * (opening waits until the stack runs) and calls network_init_current_thread before its first call and
 * network_deinit_current_thread when its network work ends. Other threads call the raw interface only
 * while they hold the stack's core lock (LOCK_TCPIP_CORE).
 */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

/* The record's value is NULL: its existence means the stack is running. */
typedef struct Network Network;

/* Start-up hook: starts the stack, waits until it runs, creates record "network". */
void network_on_system_start(void);

/* Gives the calling thread its netconn semaphore; a second call keeps the one it has. */
void network_init_current_thread(Network* network);

/* Frees the calling thread's netconn semaphore (none: nothing to do). */
void network_deinit_current_thread(Network* network);

/* "netstat [options]": the stack's connections, or with -s its buffer pools; -c refreshes each second. */
void netstat_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
