/* A download into a file on a thread of its own. */
#include "fetch_loader.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fetch_client.h"
#include "fetch_file_save.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_semaphore.h"
#include "kelo_stream_buffer.h"
#include "kelo_thread.h"
#include "mg_net.h"

#define TAG "FetchLoader"
#define FETCH_LOADER_STACK_SIZE 2048
#define FETCH_LOADER_STATUS_DEPTH 10
#define FETCH_LOADER_STATE_BYTES 512
#define FETCH_LOADER_STATE_PIECE 128
#define FETCH_LOADER_STATUS_WAIT_MS 200
#define FETCH_LOADER_STOP_CHECK_MS 100
#define FETCH_LOADER_STOP_LIMIT_MS 5000

/* Shared by three threads: the caller's, the loader's own and the client's worker. The worker
   hands over progress through status_queue and error texts through state_msg, so that the user's
   status and state callbacks run on the loader's thread alone. */
struct FetchLoader {
    KeloThread* thread;
    /* Doubles as the running flag: count 1 means idle, count 0 means a download holds it. */
    KeloSemaphore* is_processing_semaphore;
    KeloString* url;
    KeloString* path;
    FetchClient* fetch_client;
    FetchFileSave* file_save;
    KeloMessageQueue* status_queue;
    KeloStreamBuffer* state_msg;
    /* Both flags are atomic because one thread sets them and another reads them. fetch_loader_run
       does not clear them, nor file_created, so a used loader keeps its old verdict; this fits the
       rule of one download per loader. */
    atomic_bool error;
    atomic_bool stop_requested;
    /* Tells a run whose file could not be made from one that got as far as the transfer; the first
       sets no error flag, yet must end as Failure. */
    bool file_created;
    FetchLoaderStatusCallback callback_status;
    void* callback_status_context;
    FetchLoaderStateCallback callback_state;
    void* callback_state_context;
    FetchLoaderDoneCallback callback_done;
    void* callback_done_context;
};

/* The length is passed along because the pieces from fetch_loader_drain_state have no terminating
   null. The string is freed right after the callback, which must therefore not keep the pointer. */
static void fetch_loader_give_state(FetchLoader* loader, const char* text, size_t length) {
    if(!loader->callback_state) return;
    KeloString* string = kelo_string_alloc_printf("%.*s", (int)length, text);
    loader->callback_state(string, loader->callback_state_context);
    kelo_string_free(string);
}

/* --- The client's callbacks, on the client's worker ---------------------------------------------------- */

static void fetch_loader_put_error(FetchLoader* loader, const char* message) {
    KeloString* text = kelo_string_alloc_printf("Error: %s\r\n", message);
    /* Waits without limit when the buffer is full, so the client's worker depends on the loader's
       thread to keep draining it. */
    kelo_stream_buffer_send(loader->state_msg, kelo_string_get_cstr(text), kelo_string_size(text), KeloWaitForever);
    kelo_string_free(text);
    /* Only marks the run as failed and does not stop the client. The loader's thread reads the
       flag once the client is done and then deletes the file. */
    atomic_store(&loader->error, true);
}

static void fetch_loader_on_data(uint8_t* data, size_t size, void* context) {
    FetchLoader* loader = context;
    /* fetch_file_save_write treats a zero size as a broken contract, so empty pieces end here. */
    if(size == 0) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No data received for file write");
        return;
    }
    fetch_file_save_write(loader->file_save, data, size);
}

/* An error page is not the file asked for: a status outside 2xx fails the download. */
static void fetch_loader_on_header(uint8_t* head, size_t size, void* context) {
    FetchLoader* loader = context;
    struct mg_http_message hm;
    if(mg_http_parse_response((const char*)head, size, &hm) <= 0) return;
    /* Redirects count as failures too: a 301 passed to this callback sets the error, while 200 and
       206 go through. */
    if(hm.status < 200 || hm.status > 299) {
        /* Large enough for any int: 12 characters of text, at most 11 for the number and the null
           make 24. */
        char message[32];
        snprintf(message, sizeof(message), "HTTP status %d", hm.status);
        fetch_loader_put_error(loader, message);
    }
}

static void fetch_loader_on_status(FetchClientStatus status, void* context) {
    FetchLoader* loader = context;
    /* With 10 entries waiting, the client's worker blocks here until the loader's thread takes
       one, so progress reports are delayed and not dropped. */
    kelo_check(kelo_message_queue_put(loader->status_queue, &status, KeloWaitForever) == KeloStatusOk);
}

static void fetch_loader_on_error(const char* message, void* context) {
    fetch_loader_put_error(context, message);
}

/* --- The loader's thread ------------------------------------------------------------------------------- */

static void fetch_loader_drain_state(FetchLoader* loader) {
    /* The buffer carries bytes and not messages, so one text may arrive in several pieces and two
       short ones in a single piece. With 300 bytes waiting, the state callback gets them in pieces
       of at most 128. */
    char piece[FETCH_LOADER_STATE_PIECE];
    size_t length;
    while((length = kelo_stream_buffer_receive(loader->state_msg, piece, sizeof(piece), 0)) > 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Error: %.*s", (int)length, piece);
        fetch_loader_give_state(loader, piece, length);
    }
}

/* Makes the file, starts the client, then relays progress and errors until the client is done, and
   last keeps or deletes the file. The return value carries no result; fetch_loader_thread_state
   works that out from the flags. */
static int32_t fetch_loader_thread(void* context) {
    FetchLoader* loader = context;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Start");
    const char* connecting = "Connecting to server...";
    fetch_loader_give_state(loader, connecting, strlen(connecting));
    const char* path = kelo_string_get_cstr(loader->path);
    /* Must be set before the client starts, since fetch_loader_on_data writes through it from the
       client's worker. It is cleared only after the client has finished. */
    loader->file_save = fetch_file_save_alloc(path);
    if(!loader->file_save) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file %s", path);
        return 0;
    }
    loader->file_created = true;
    /* When a stop came first, the client is not started, the loop below finds it idle, and the new
       empty file is deleted as for any other stop. */
    if(!atomic_load(&loader->stop_requested)) {
        fetch_client_run(loader->fetch_client, kelo_string_get_cstr(loader->url));
    }
    /* Both conditions are needed: the client may finish right after sending an error text, and
       that text must still reach the state callback. */
    while(!fetch_client_is_processing_done(loader->fetch_client) ||
          kelo_stream_buffer_bytes_available(loader->state_msg) > 0) {
        FetchClientStatus status;
        /* The wait is bounded so that error texts and the client's end are noticed without any
           progress report, after about 200 ms at the latest. Once one entry arrives, the inner
           loop takes the rest without waiting. */
        if(kelo_message_queue_get(loader->status_queue, &status, FETCH_LOADER_STATUS_WAIT_MS) == KeloStatusOk) {
            do {
                kelo_log_print_format(KeloLogLevelDebug, TAG, "Status: %d/%d %ld", (int)status.received_download_size,
                                      (int)status.total_download_size, (long)status.speed_bytes_per_sec);
                FetchLoaderStatus report = {
                    .total_download_size = status.total_download_size,
                    .received_download_size = status.received_download_size,
                    .speed_bytes_per_sec = status.speed_bytes_per_sec,
                };
                if(loader->callback_status) loader->callback_status(&report, loader->callback_status_context);
            } while(kelo_message_queue_get(loader->status_queue, &status, 0) == KeloStatusOk);
        }
        fetch_loader_drain_state(loader);
    }
    /* The flags are read only after the client is done, as before that an error could still come
       in. A stopped download loses its file just as a failed one does. */
    if(atomic_load(&loader->error) || atomic_load(&loader->stop_requested)) {
        fetch_file_save_remove(loader->file_save);
        kelo_log_print_format(KeloLogLevelError, TAG, "Error occurred during download");
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "File download complete to %s", path);
    }
    fetch_file_save_free(loader->file_save);
    /* fetch_loader_free insists on NULL here as a sign that the thread has let go of the saver. */
    loader->file_save = NULL;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Stopping thread");
    return 0;
}

/* Runs for each state change of the thread but acts only on the last one. It is the single place
   that ends a run, so early returns of fetch_loader_thread also lead to the done callback. */
static void fetch_loader_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    if(state != KeloThreadStateStopped) return;
    FetchLoader* loader = context;
    kelo_thread_free(thread);
    /* Cleared before the semaphore is released, because a thread that sees the loader idle may
       call fetch_loader_free at once, and that checks for NULL. */
    loader->thread = NULL;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Stop");
    FetchLoaderDoneStatus result = FetchLoaderDoneStatusSuccess;
    /* The stop is tested first, so a run that was both stopped and hit an error reports Abort and
       not Failure. */
    if(atomic_load(&loader->stop_requested)) {
        result = FetchLoaderDoneStatusAbort;
    } else if(atomic_load(&loader->error) || !loader->file_created) {
        result = FetchLoaderDoneStatusFailure;
    }
    /* Copied to locals because the loader must not be touched after the release below: a thread
       waiting in fetch_loader_forced_done may free it before the done callback is reached. */
    FetchLoaderDoneCallback done = loader->callback_done;
    void* done_context = loader->callback_done_context;
    /* Idle from here on: the done callback may free the loader. */
    kelo_check(kelo_semaphore_release(loader->is_processing_semaphore) == KeloStatusOk);
    if(done) done(result, done_context);
}

/* --- Calls --------------------------------------------------------------------------------------------- */

FetchLoader* fetch_loader_alloc(void) {
    FetchLoader* loader = calloc(1, sizeof(FetchLoader));
    /* Starts at its maximum of 1, which means idle, so the first run can take it. */
    loader->is_processing_semaphore = kelo_semaphore_alloc(1, 1);
    loader->url = kelo_string_alloc();
    loader->path = kelo_string_alloc();
    loader->status_queue = kelo_message_queue_alloc(FETCH_LOADER_STATUS_DEPTH, sizeof(FetchClientStatus));
    loader->state_msg = kelo_stream_buffer_alloc(FETCH_LOADER_STATE_BYTES, 1);
    atomic_init(&loader->error, false);
    atomic_init(&loader->stop_requested, false);
    loader->fetch_client = fetch_client_alloc();
    /* One context serves all four client callbacks, and each of them casts it back to the loader. */
    fetch_client_set_context(loader->fetch_client, loader);
    fetch_client_set_callback_raw_data(loader->fetch_client, fetch_loader_on_data);
    fetch_client_set_callback_header(loader->fetch_client, fetch_loader_on_header);
    fetch_client_set_callback_status(loader->fetch_client, fetch_loader_on_status);
    fetch_client_set_callback_error(loader->fetch_client, fetch_loader_on_error);
    return loader;
}

/* The checks refuse a loader whose thread could still use it; call fetch_loader_forced_done first
   and free only when it is idle. */
void fetch_loader_free(FetchLoader* loader) {
    kelo_check(loader);
    kelo_check(kelo_semaphore_get_count(loader->is_processing_semaphore) == 1);
    kelo_check(loader->thread == NULL);
    kelo_check(loader->file_save == NULL);
    /* The client goes first because its callbacks write to the buffer and the queue freed below. */
    fetch_client_free(loader->fetch_client);
    kelo_stream_buffer_free(loader->state_msg);
    kelo_message_queue_free(loader->status_queue);
    kelo_string_free(loader->path);
    kelo_string_free(loader->url);
    kelo_semaphore_free(loader->is_processing_semaphore);
    free(loader);
}

/* The callback and its context are two plain fields read without a lock on the loader's thread, so
   set them before fetch_loader_run. The same holds for the two setters below. */
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context) {
    kelo_check(loader);
    loader->callback_status = callback;
    loader->callback_status_context = context;
}

void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context) {
    kelo_check(loader);
    loader->callback_state = callback;
    loader->callback_state_context = context;
}

void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context) {
    kelo_check(loader);
    loader->callback_done = callback;
    loader->callback_done_context = context;
}

/* True means only that the thread was started. A file that cannot be made or a failed transfer is
   reported later through the done callback. */
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
    kelo_check(loader);
    kelo_check(url);
    kelo_check(path);
    /* Taking the semaphore without waiting tests and claims the loader in one step, so of two
       callers at once only one gets through. */
    if(kelo_semaphore_acquire(loader->is_processing_semaphore, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Fetch loader is already running");
        return false;
    }
    /* Changed only after the claim, because a running thread holds pointers into both strings. */
    kelo_string_set_str(loader->url, url);
    kelo_string_set_str(loader->path, path);
    loader->thread = kelo_thread_alloc_ex("FetchLoader", FETCH_LOADER_STACK_SIZE, fetch_loader_thread, loader);
    kelo_thread_set_state_callback(loader->thread, fetch_loader_thread_state);
    kelo_thread_set_state_context(loader->thread, loader);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Starting thread");
    /* Starting comes last: the thread may end at any time from here, and its state callback must
       already be in place to free it and release the semaphore. */
    kelo_thread_start(loader->thread);
    return true;
}

/* Do not call this from the status or state callback: those run on the very thread waited for, so
   the wait could only time out. The done callback may still be running when this returns, since
   the semaphore is released before it. */
void fetch_loader_forced_done(FetchLoader* loader) {
    kelo_check(loader);
    if(kelo_semaphore_get_count(loader->is_processing_semaphore) == 1) return;
    /* Set before the client is asked, so a stop that comes while the file is still being made is not
     * lost: the loader then never starts the client. */
    atomic_store(&loader->stop_requested, true);
    fetch_client_forced_done(loader->fetch_client);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Waiting for fetch client to stop...");
    /* The count is tested before each sleep, so a loader that is already done costs no delay. The
       limit allows 50 sleeps of 100 ms. */
    for(uint32_t waited = 0; kelo_semaphore_get_count(loader->is_processing_semaphore) == 0;
        waited += FETCH_LOADER_STOP_CHECK_MS) {
        if(waited >= FETCH_LOADER_STOP_LIMIT_MS) {
            /* Still running: it stays marked so, and free refuses it until its thread has ended. */
            kelo_log_print_format(KeloLogLevelError, TAG, "Timeout waiting for fetch loader to stop");
            return;
        }
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Waiting stop...");
        kelo_delay_ms(FETCH_LOADER_STOP_CHECK_MS);
    }
}
