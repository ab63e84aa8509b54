/*
 * Runs one application at a time and answers requests about it from other threads. A public call
 * fills a LoaderMessage on its own stack, and loader_call queues it and blocks until the loader
 * thread has handled it, so the application state is changed on that one thread and needs no lock.
 * loader_do_start creates the application's thread; when that thread stops, its state callback
 * sends a message of its own, and loader_do_app_closed cleans up and makes room for the next
 * start. app.thread tells the states apart: NULL for idle, the sentinel for locked, otherwise a
 * running application.
 */
#include "loader.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_hal_memory.h"
#include "kelo_hal_power.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "memmgr.h"
#include "vantrel_app_tables.h"

#define TAG "Loader"

/* With a single slot, further callers wait inside the queue put until the loader has taken the
   message before theirs. */
#define LOADER_QUEUE_DEPTH 1U
#define LOADER_LOCK_DONE 1U
/* Marks "locked without an application": never a thread record. */
#define LOADER_LOCKED_SENTINEL ((KeloThread*)(uintptr_t)0xDEADBEEFU)

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeSetPriority = 8,
    LoaderMessageTypeGetPriority = 9,
    LoaderMessageTypeMax = 10,
} LoaderMessageType;

/* Copied through the queue, but the pointers in it lead to the caller's variables. They stay valid
   because the caller blocks until api_lock is set. */
typedef struct {
    KeloEventFlag* api_lock;
    LoaderMessageType type;
    KeloThreadId caller;
    /* Only the member that belongs to the type may be read, as they share storage. */
    union {
        struct {
            const char* name;
            const char* args;
            KeloString* error_message;
        } start;
        struct {
            uint32_t signal;
            void* arg;
        } custom_signal;
        KeloString* application_name;
        size_t* priority;
    };
    /* Start and Stop answer through status_value, AppClosed and Unlock give no answer, and the
       other types use bool_value. */
    union {
        LoaderStatus* status_value;
        bool* bool_value;
    };
} LoaderMessage;

typedef struct {
    /* The loader's own copy, which the running application reads as its context; NULL when it was
       started without arguments. */
    char* args;
    const char* name; /* the row's display name: the thread's task is gone before its end is handled */
    KeloThread* thread;
    /* True while this application holds an insomnia request, so that the exit call is made exactly
       when an enter call went before it. */
    bool insomniac;
    size_t priority;
} LoaderAppData;

struct Loader {
    KeloEventLoop* event_loop;
    KeloMessageQueue* queue;
    KeloPubSub* pubsub;
    LoaderAppData app;
};

/* ---- requests ---- */

static void loader_call(Loader* loader, LoaderMessage* message) {
    kelo_check(loader);
    /* Taken here because the handler runs on the loader thread, where the current id would be the
       loader's own. */
    message->caller = kelo_thread_get_current_id();
    message->api_lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(loader->queue, message, KeloWaitForever) == KeloStatusOk);
    /* Must not be reached on the loader thread: the flag is set by the handler on that same
       thread, so the wait would never end. */
    kelo_event_flag_wait(message->api_lock, LOADER_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->api_lock);
}

LoaderStatus loader_start(Loader* loader, const char* name, const char* args, KeloString* error_message) {
    kelo_check(name);
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage message = {
        .type = LoaderMessageTypeStart,
        .start = {.name = name, .args = args, .error_message = error_message},
        .status_value = &status,
    };
    loader_call(loader, &message);
    return status;
}

/* Ok means the application took the exit signal, not that it has ended. Until its end has been
   handled, it still counts as running and a new start is refused. */
LoaderStatus loader_stop(Loader* loader) {
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage message = {.type = LoaderMessageTypeStop, .status_value = &status};
    loader_call(loader, &message);
    return status;
}

bool loader_get_application_name(Loader* loader, KeloString* name) {
    kelo_check(name);
    bool result = false;
    LoaderMessage message = {
        .type = LoaderMessageTypeGetApplicationName, .application_name = name, .bool_value = &result};
    loader_call(loader, &message);
    return result;
}

/* False both when no application is running and when the running one did not take the signal. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    bool result = false;
    LoaderMessage message = {
        .type = LoaderMessageTypeSendCustomSignal,
        .custom_signal = {.signal = signal, .arg = arg},
        .bool_value = &result,
    };
    loader_call(loader, &message);
    return result;
}

/* Succeeds only for a caller whose appid equals that of the running application; for others the
   priority stays as it was. */
bool loader_set_priority(Loader* loader, size_t priority) {
    bool result = false;
    LoaderMessage message = {.type = LoaderMessageTypeSetPriority, .priority = &priority, .bool_value = &result};
    loader_call(loader, &message);
    return result;
}

size_t loader_get_priority(Loader* loader) {
    size_t priority = 0;
    bool result = false;
    LoaderMessage message = {.type = LoaderMessageTypeGetPriority, .priority = &priority, .bool_value = &result};
    loader_call(loader, &message);
    /* 0 stands for "nothing is running", but an application that set its priority to 0 gives the
       same answer. */
    return result ? priority : 0;
}

KeloPubSub* loader_get_pubsub(Loader* loader) {
    kelo_check(loader);
    /* Read without a message: the pointer is set before the record is created and does not change
       afterwards. */
    return loader->pubsub;
}

/* ---- the loader thread ---- */

static bool loader_is_locked(const Loader* loader) {
    return loader->app.thread != NULL;
}

static bool loader_is_running(const Loader* loader) {
    /* app.thread may be handed to the thread functions only when this is true, since the sentinel
       is not a real thread. */
    return loader->app.thread != NULL && loader->app.thread != LOADER_LOCKED_SENTINEL;
}

static void loader_publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {.type = (uint8_t)type};
    kelo_pubsub_publish(loader->pubsub, &event);
}

static const VantrelInternalApplication* loader_find_in(const VantrelInternalApplication* table, size_t count,
                                                        const char* name) {
    for(size_t i = 0; i < count; i++) {
        /* Either the display name or the appid matches, with case taken into account, and the
           first matching row wins. */
        if(strcmp(table[i].name, name) == 0 || strcmp(table[i].appid, name) == 0) return &table[i];
    }
    return NULL;
}

/* The order of the tables decides when a name occurs in more than one: settings, system, debug,
   then the ordinary applications. */
static const VantrelInternalApplication* loader_find_application_by_name(const char* name) {
    const VantrelInternalApplication* app = loader_find_in(VANTREL_SETTINGS_APPS, VANTREL_SETTINGS_APPS_COUNT, name);
    if(!app) app = loader_find_in(VANTREL_SYSTEM_APPS, VANTREL_SYSTEM_APPS_COUNT, name);
    if(!app) app = loader_find_in(VANTREL_DEBUG_APPS, VANTREL_DEBUG_APPS_COUNT, name);
    if(!app) app = loader_find_in(VANTREL_APPS, VANTREL_APPS_COUNT, name);
    return app;
}

/* Runs on the "Init" thread once the application's task is gone, never on the ending thread itself:
 * the loader joins and frees the thread while handling the message. */
static void loader_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    (void)thread;
    if(state != KeloThreadStateStopped) return;
    Loader* loader = context;
    LoaderMessage message = {.type = LoaderMessageTypeAppClosed};
    /* Blocks until the loader has handled the end. By then the thread has been freed, so its
       pointer must not be used after this call. */
    loader_call(loader, &message);
}

/* Called on the loader thread only. A refused start changes no state and publishes no event;
   error_message may be NULL, in which case the log shows only the status number. */
static LoaderStatus loader_do_start(Loader* loader, const char* name, const char* args, KeloString* error_message) {
    KeloString* text = kelo_string_alloc();
    LoaderStatus status = LoaderStatusOk;
    const VantrelInternalApplication* app = NULL;

    if(loader_is_locked(loader)) {
        status = LoaderStatusErrorAppStarted;
        /* The sentinel has no application name behind it, so the text says "locker" instead. */
        kelo_string_printf(text, "Loader is locked, please close the \"%s\" first",
                           loader_is_running(loader) ? loader->app.name : "locker");
    } else if(!(app = loader_find_application_by_name(name))) {
        status = LoaderStatusErrorUnknownApp;
        kelo_string_printf(text, "Application \"%s\" not found", name);
    }

    if(status != LoaderStatusOk) {
        if(error_message) {
            kelo_string_set(error_message, text);
            kelo_log_print_format(KeloLogLevelError, TAG, "Status [%d]: %s", (int)status, kelo_string_get_cstr(text));
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "Status [%d]", (int)status);
        }
        kelo_string_free(text);
        return status;
    }
    kelo_string_free(text);

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Starting %s", app->name);
    /* Sent while app.thread is still NULL, after the last check that can refuse the start. */
    loader_publish(loader, LoaderEventTypeApplicationBeforeLoad);

    /* The copy of the previous run must have been freed by loader_do_app_closed; overwriting it
       would leak it. */
    kelo_check(loader->app.args == NULL);
    /* Copied because the caller is released as soon as the start is handled and may then drop its
       string while the application still reads it. An empty string counts as no arguments. */
    if(args && args[0] != '\0') loader->app.args = strdup(args);

    KeloThread* thread = kelo_thread_alloc_ex(app->name, (uint32_t)app->stack_size, app->app, loader->app.args);
    loader->app.thread = thread;
    loader->app.name = app->name;
    loader->app.priority = LOADER_PRIORITY_DEFAULT;
    kelo_thread_set_appid(thread, app->appid);
    if(kelo_hal_memory_get_heap_track_mode() != KeloHalMemoryHeapTrackModeNone) {
        kelo_thread_enable_heap_trace(thread);
    } else {
        kelo_thread_disable_heap_trace(thread);
    }
    /* An application not marked as insomnia-safe holds an insomnia request from here until its end
       is handled. */
    if(!(app->flags & VantrelInternalApplicationFlagInsomniaSafe)) {
        kelo_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }
    /* The callback and its context are set before the thread starts; otherwise an application that
       returns at once could end unnoticed and leave the loader locked. */
    kelo_thread_set_state_callback(thread, loader_thread_state_callback);
    kelo_thread_set_state_context(thread, loader);
    kelo_thread_start(thread);

    if(error_message) kelo_string_set_str(error_message, "App started");
    return LoaderStatusOk;
}

static LoaderStatus loader_do_stop(Loader* loader) {
    if(!loader_is_running(loader)) return LoaderStatusErrorAppNotRunning;
    /* This only asks. The cleanup follows later, when the stopped thread's AppClosed message
       arrives. */
    return kelo_thread_signal(loader->app.thread, KeloSignalExit, NULL) ? LoaderStatusOk
                                                                        : LoaderStatusErrorNoSignalHandler;
}

static void loader_do_app_closed(Loader* loader) {
    kelo_check(loader_is_running(loader));
    KeloThread* thread = loader->app.thread;
    /* The join comes first, so the application can no longer be using its arguments when they are
       freed. The return code is read before the thread is freed. */
    kelo_thread_join(thread);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "App returned: %li", (long)kelo_thread_get_return_code(thread));
    free(loader->app.args);
    loader->app.args = NULL;
    if(loader->app.insomniac) {
        kelo_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    kelo_thread_free(thread);
    loader->app.thread = NULL;
    loader->app.name = NULL;
    loader->app.priority = 0;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    /* Published after the state is cleared, so the loader is already free for the next start when
       subscribers hear of it. */
    loader_publish(loader, LoaderEventTypeApplicationStopped);
}

static const char* loader_caller_appid(KeloThreadId caller) {
    const char* appid = kelo_thread_get_appid(caller);
    /* An empty string replaces a missing appid because the result goes straight into strcmp. */
    return appid ? appid : "";
}

static void loader_handle_message(KeloEventLoopObject* object, void* context) {
    Loader* loader = context;
    LoaderMessage message;
    /* The loop calls this when the queue holds a message, so a timeout of 0 is enough, and an
       empty queue here is a broken contract. */
    kelo_check(kelo_message_queue_get((KeloMessageQueue*)object, &message, 0) == KeloStatusOk);
    kelo_check(message.api_lock);
    /* The unsigned cast makes a negative value large, so one comparison covers both ends of the
       range. */
    kelo_check((unsigned)message.type < LoaderMessageTypeMax);

    switch(message.type) {
    case LoaderMessageTypeStart:
        kelo_check(message.status_value);
        *message.status_value =
            loader_do_start(loader, message.start.name, message.start.args, message.start.error_message);
        break;
    case LoaderMessageTypeStop:
        kelo_check(message.status_value);
        *message.status_value = loader_do_stop(loader);
        break;
    case LoaderMessageTypeAppClosed:
        loader_do_app_closed(loader);
        break;
    case LoaderMessageTypeLock:
        kelo_check(message.bool_value);
        *message.bool_value = !loader_is_locked(loader);
        /* The sentinel takes the place of a thread, so a later start is refused just as if an
           application were running. */
        if(*message.bool_value) loader->app.thread = LOADER_LOCKED_SENTINEL;
        break;
    case LoaderMessageTypeUnlock:
        /* Unlocking crashes unless the lock is held, also while an application is running, whose
           thread pointer would otherwise be lost. */
        kelo_check(loader->app.thread == LOADER_LOCKED_SENTINEL);
        loader->app.thread = NULL;
        break;
    case LoaderMessageTypeIsLocked:
        kelo_check(message.bool_value);
        *message.bool_value = loader_is_locked(loader);
        break;
    case LoaderMessageTypeGetApplicationName:
        kelo_check(message.bool_value);
        *message.bool_value = loader_is_running(loader);
        /* When nothing is running, the caller's string is left untouched. */
        if(*message.bool_value) {
            kelo_string_set_str(message.application_name, loader->app.name);
        }
        break;
    case LoaderMessageTypeSendCustomSignal:
        kelo_check(message.bool_value);
        *message.bool_value =
            loader_is_running(loader) &&
            kelo_thread_signal(loader->app.thread, message.custom_signal.signal, message.custom_signal.arg);
        break;
    case LoaderMessageTypeSetPriority:
        kelo_check(message.bool_value && message.priority);
        *message.bool_value =
            loader_is_running(loader) && strcmp(loader_caller_appid(message.caller),
                                                loader_caller_appid(kelo_thread_get_id(loader->app.thread))) == 0;
        if(*message.bool_value) loader->app.priority = *message.priority;
        break;
    case LoaderMessageTypeGetPriority:
        kelo_check(message.bool_value && message.priority);
        *message.bool_value = loader_is_running(loader);
        if(*message.bool_value) *message.priority = loader->app.priority;
        break;
    default:
        kelo_crash("Unknown loader message");
    }
    /* This has to stay the last step: the caller wakes, frees the flag and leaves the function
       whose variables the message points to. Each case that returns must therefore break out to
       here, or its caller waits for ever. */
    kelo_event_flag_set(message.api_lock, LOADER_LOCK_DONE);
}

static Loader* loader_alloc(void) {
    Loader* loader = malloc(sizeof(Loader));
    loader->event_loop = kelo_event_loop_alloc();
    loader->queue = kelo_message_queue_alloc(LOADER_QUEUE_DEPTH, sizeof(LoaderMessage));
    loader->pubsub = kelo_pubsub_alloc();
    kelo_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, KeloEventLoopEventIn,
                                            loader_handle_message, loader);
    return loader;
}

int32_t loader_srv(void* context) {
    (void)context;
    Loader* loader = loader_alloc();
    /* The loader is complete before others can open it, and the record exists before the autorun
       application starts, so that application can open it too. */
    kelo_record_create(RECORD_LOADER, loader);

    if(VANTREL_AUTORUN_APP_NAME[0] != '\0') {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Starting autorun app: %s", VANTREL_AUTORUN_APP_NAME);
        /* Called directly because this already is the loader thread, where loader_call would wait
           for itself. Should the application end early, its AppClosed message waits in the queue
           until the loop below runs. */
        loader_do_start(loader, VANTREL_AUTORUN_APP_NAME, NULL, NULL);
    }

    kelo_event_loop_run(loader->event_loop);
    return 0;
}
