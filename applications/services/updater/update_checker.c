/* The update check on a thread of its own. */
#include "update_checker.h"

#include <stdlib.h>

#include "fetch_loader.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_semaphore.h"
#include "kelo_thread.h"

#define TAG "UpdateChecker"
#define UPDATE_CHECKER_STACK_SIZE 2048U

/* Between a successful update_checker_run and the release of run_lock, the strings, the status and
   the metadata belong to the worker thread. Other code may touch them only while the lock is free. */
struct UpdateChecker {
    KeloThread* thread;        /* NULL while idle */
    KeloSemaphore* run_lock;   /* held while a check runs */
    KeloSemaphore* fetch_done; /* given by the loader's done callback */
    FetchLoaderDoneStatus fetch_status;
    KeloString* url;
    KeloString* channel_id;
    /* The strings are allocated once and reused by every check. They are not cleared in between,
       so after a failed check they can still hold an earlier result; only the success flag tells
       whether they count. */
    UpdaterCheckerInfo metadata;
    bool was_check_successful;
    UpdateCheckerDoneCallback done_callback;
    void* done_context;
};

UpdateChecker* update_checker_alloc(void) {
    UpdateChecker* checker = malloc(sizeof(UpdateChecker));
    /* The starting counts differ on purpose: run_lock begins at 1, free to take, and fetch_done at
       0, so the worker waits until the loader reports. */
    checker->run_lock = kelo_semaphore_alloc(1, 1);
    checker->fetch_done = kelo_semaphore_alloc(1, 0);
    checker->url = kelo_string_alloc();
    checker->channel_id = kelo_string_alloc();
    checker->metadata.url = kelo_string_alloc();
    checker->metadata.id = kelo_string_alloc();
    checker->metadata.version = kelo_string_alloc();
    checker->metadata.sha256 = kelo_string_alloc();
    checker->metadata.changelog = kelo_string_alloc();
    return checker;
}

void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context) {
    kelo_check(checker);
    /* A count of 1 means that no check holds the lock. It is only looked at, not taken. */
    kelo_check(kelo_semaphore_get_count(checker->run_lock) == 1);
    checker->done_callback = callback;
    checker->done_context = context;
}

static void update_checker_fetch_done(FetchLoaderDoneStatus status, void* context) {
    UpdateChecker* checker = context;
    /* The status is stored before the semaphore is given, so the worker reads the finished value
       once its wait ends. */
    checker->fetch_status = status;
    kelo_check(kelo_semaphore_release(checker->fetch_done) == KeloStatusOk);
}

static int32_t update_checker_thread(void* context) {
    UpdateChecker* checker = context;
    const char* url = kelo_string_get_cstr(checker->url);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Downloading directory file from %s to %s...", url,
                          UPDATE_CHECKER_DIRECTORY_PATH);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(loader, update_checker_fetch_done, checker);
    bool started = fetch_loader_run(loader, url, UPDATE_CHECKER_DIRECTORY_PATH);
    /* Waits only for a download that did start; otherwise the worker could wait forever. The
       loader is freed after its report has arrived, not while it is still fetching. */
    if(started) kelo_semaphore_acquire(checker->fetch_done, KeloWaitForever);
    fetch_loader_free(loader);

    if(!started || checker->fetch_status != FetchLoaderDoneStatusSuccess) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to download directory file from %s to %s", url,
                              UPDATE_CHECKER_DIRECTORY_PATH);
        checker->was_check_successful = false;
        return 0;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Parsing directory file %s...", UPDATE_CHECKER_DIRECTORY_PATH);
    checker->was_check_successful = update_parser_metadata_parse(
        UPDATE_CHECKER_DIRECTORY_PATH, kelo_string_get_cstr(checker->channel_id), &checker->metadata);
    if(!checker->was_check_successful) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to parse directory file %s",
                              UPDATE_CHECKER_DIRECTORY_PATH);
    }
    return 0;
}

/* After the thread's end, so the next check never meets this thread still unwinding. */
static void update_checker_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    UpdateChecker* checker = context;
    /* Called for other state changes as well, but the thread may be freed only once it has
       stopped. */
    if(state != KeloThreadStateStopped) return;
    kelo_thread_free(thread);
    checker->thread = NULL;
    /* The report comes before the lock is given back: a check that follows can neither have its
     * start overtaken by this report nor meet the strings while they are being read. */
    if(checker->done_callback) {
        checker->done_callback(checker->was_check_successful, &checker->metadata, checker->done_context);
    }
    /* The lock is still held during the done callback, so a call to update_checker_run from inside
       it returns false. */
    kelo_check(kelo_semaphore_release(checker->run_lock) == KeloStatusOk);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Finished checking for update");
}

bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id) {
    kelo_check(checker);
    kelo_check(url);
    kelo_check(channel_id);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Beginning checking for update...");
    /* The zero timeout makes a second caller fail at once instead of queueing behind the running
       check. */
    if(kelo_semaphore_acquire(checker->run_lock, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Active update check is running, aborting");
        return false;
    }
    /* Written only with the lock held, because a running worker reads both strings. */
    kelo_string_set_str(checker->url, url);
    kelo_string_set_str(checker->channel_id, channel_id);
    checker->was_check_successful = false;
    checker->thread = kelo_thread_alloc_ex("UpdateChecker", UPDATE_CHECKER_STACK_SIZE, update_checker_thread, checker);
    /* The state callback and its context are in place before the start. A thread that ended
       without them would never be freed, and the lock would stay taken. */
    kelo_thread_set_state_callback(checker->thread, update_checker_thread_state);
    kelo_thread_set_state_context(checker->thread, checker);
    kelo_thread_start(checker->thread);
    return true;
}
