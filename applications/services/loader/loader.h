/*
 * Loader: runs at most one application of the generated tables at a time, each in a thread of its
 * own with the row's stack size. It stops an application only by sending it the Exit signal (the
 * application ends itself), reports starts and ends on its pub/sub, and keeps the running
 * application's priority, which other parts compare against before they take over the screen.
 * Record "loader"; thread "LoaderSrv".
 *
 * Every call is a synchronous request handled on the loader thread. A NULL loader, or a NULL name
 * where one is needed, is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

/* The priority an application has when it starts. */
#define LOADER_PRIORITY_DEFAULT 10U

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1, /* kept for the numbering; never published */
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

/* The message of the loader's pub/sub. */
typedef struct {
    uint8_t type; /* LoaderEventType */
} LoaderEvent;

typedef struct Loader Loader;

/* Starts the application with this display name or application id; args (NULL or empty: none) are
 * copied. error_message, when given, receives "App started" or the error's text. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, KeloString* error_message);
/* Sends the running application the Exit signal: Ok when it took it (it ends on its own),
 * NoSignalHandler when it refused, AppNotRunning when nothing runs. */
LoaderStatus loader_stop(Loader* loader);
/* The running application's display name; false when none runs. */
bool loader_get_application_name(Loader* loader, KeloString* name);
/* The running application's signal answer; false when none runs. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
/* Only the running application itself (its application id) may change its priority. */
bool loader_set_priority(Loader* loader, size_t priority);
/* The running application's priority; 0 when none runs. */
size_t loader_get_priority(Loader* loader);
/* LoaderEvent messages, published on the loader thread. */
KeloPubSub* loader_get_pubsub(Loader* loader);

int32_t loader_srv(void* context);

/* The "loader" command: "open NAME [ARGS]" asks the desktop for the application, "kill" stops it. */
typedef struct PipeSide PipeSide;
void loader_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
