/*
 * The command line over TCP port 23: a start-up hook opens the listener in the IP stack; every
 * accepted connection gets a thread "CliSocketClient" that checks the peer's access, then runs a shell
 * of the main registry "cli" over a pipe pair and copies bytes unchanged between the pipe and TCP.
 *
 * All TCP calls run in the IP stack's thread: the connection thread hands them over with
 * tcpip_callback and waits on its semaphore. At most CLI_SOCKET_SESSIONS_MAX connections live at a
 * time (one waiting for its access key counts), and Wi-Fi peers (all but the USB interface's and
 * 127.0.0.1 on the loop interface) hold at most CLI_SOCKET_WIFI_SESSIONS_MAX of them, so the cable
 * always gets in; a further one is told so and closed at once. In key mode each address has at most
 * one connection in its key prompt, a locked-out one none (the guessing budget of api_key_budget.h,
 * shared with the HTTP API).
 *
 * Every connection ends the same way, whichever side ends it: the peer's close is the end of its input
 * (the shell handles what came before it, as after Ctrl-D), the shell's output goes out, then the
 * connection is closed and its session given back.
 *
 * The module offers nothing else: it is reached only through TCP.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_PORT 23
#define CLI_SOCKET_BACKLOG 32
#define CLI_SOCKET_SESSIONS_MAX 4
#define CLI_SOCKET_WIFI_SESSIONS_MAX (CLI_SOCKET_SESSIONS_MAX - 1)

/* Start-up hook: waits for record "network", then sets up the listener in the IP thread. */
void cli_socket_on_system_start(void);

#ifdef __cplusplus
}
#endif
