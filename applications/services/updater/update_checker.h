/*
 * The update check: downloads the update directory into UPDATE_CHECKER_DIRECTORY_PATH on a thread
 * "UpdateChecker" and parses it (update_parser.h).
 *
 * One check at a time. The done callback runs on the checker's thread once that thread has ended,
 * with the success flag and what was found; the found strings belong to the checker and are valid
 * during the callback. The callback may be set only while no check runs. Broken contracts (crash):
 * a NULL checker, url or channel.
 */
#pragma once

#include <stdbool.h>

#include "update_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_CHECKER_DIRECTORY_PATH "/ext/update/directory.json"

typedef struct UpdateChecker UpdateChecker;

typedef void (*UpdateCheckerDoneCallback)(bool success, UpdaterCheckerInfo* info, void* context);

UpdateChecker* update_checker_alloc(void);
void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context);
/* False (and nothing started) when a check runs already. */
bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id);

#ifdef __cplusplus
}
#endif
