/*
 * Renders Lottie animations on one service thread and hands finished frames to a callback. The
 * public functions pack their arguments into a message, queue it and block until the service
 * thread has run the matching handler, so loading, drawing and freeing happen on that thread
 * without a lock on the task. A task is allocated, given a source, asked for its picture size and
 * then started; a periodic timer then advances and draws it. A non-NULL canvas_buf marks a loaded
 * source, and the handlers for info, overrides and start answer false without it.
 */
#include "lottie_service.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "safe_file.h"
#include "storage.h"

#if LOTTIE_WITH_RENDERER
#include <thorvg_capi.h>
#endif

#define TAG "LottieSrv"

/* The values index lottie_message_handlers, so a new type goes before Count and needs an entry
   there. */
typedef enum {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
    LottieServiceRequestTypeCount = 6,
} LottieServiceRequestType;

/* The queue copies this struct, but its pointers lead to the caller's stack and strings. They stay
   valid because the caller blocks until the handler is done. */
typedef struct {
    LottieServiceRequestType type;
    union {
        struct {
            LottieServiceTaskCallback callback;
            void* context;
        } alloc;
        /* Every other request is about one task, with the argument of its type. */
        struct {
            LottieServiceTask* task;
            union {
                const char* file_path;            /* SetSource */
                const char* slot_str;             /* OverrideSlot */
                LottieServiceTaskInfo* task_info; /* GetInfo */
            };
        } task;
    } request;
    void* result; /* bool*, or LottieServiceTask** for Alloc */
    KeloEventFlag* lock;
} LottieServiceMessage;

struct LottieService {
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;
    Storage* storage;
};

/* Callers on other threads read just owner, to find the queue; the remaining fields belong to the
   service thread. */
struct LottieServiceTask {
    LottieService* owner;
    KeloEventLoopTimer* timer;
    uint32_t* canvas_buf; /* NULL until a source is set */
#if LOTTIE_WITH_RENDERER
    Tvg_Paint tvg_paint;
    Tvg_Canvas tvg_canvas;
    Tvg_Animation tvg_anim;
    uint32_t slot;     /* the override applied now, 0 for none */
    bool slot_changed; /* the picture must be rebuilt even when the frame stays */
#endif
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    /* Highest frame number, one less than the total, as frames count from 0. */
    float max_frame;
    /* Fractional, so that progress smaller than one frame is not lost between updates. */
    float current_frame;
    uint32_t last_frame_time;
    bool started;
};

/* ---- callers' side ---- */

static void lottie_service_request(LottieService* service, LottieServiceMessage* message) {
    /* The flag belongs to this one request. The service thread is the one that sets it, so a frame
       callback that called any of these functions would wait for itself forever. */
    message->lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(service->message_queue, message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message->lock, 1U, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
}

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context) {
    kelo_check(service);
    LottieServiceTask* task = NULL;
    LottieServiceMessage message = {.type = LottieServiceRequestTypeAlloc, .result = &task};
    message.request.alloc.callback = callback;
    message.request.alloc.context = context;
    lottie_service_request(service, &message);
    return task;
}

/* Sends a request about the task (the message's type and argument filled in) and waits: its answer,
 * false for a request that gives none. */
static bool lottie_service_task_request(LottieServiceTask* task, LottieServiceMessage* message) {
    kelo_check(task);
    /* Free writes no result, so this starting value is what its caller gets. */
    bool result = false;
    message->request.task.task = task;
    message->result = &result;
    lottie_service_request(task->owner, message);
    return result;
}

/* The task's memory is gone when this returns, so the pointer must not be used again. */
void lottie_service_task_free(LottieServiceTask* task) {
    LottieServiceMessage message = {.type = LottieServiceRequestTypeFree};
    (void)lottie_service_task_request(task, &message);
}

/* The path is borrowed for the length of the call and need not outlive it. */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path) {
    kelo_check(file_path);
    LottieServiceMessage message = {.type = LottieServiceRequestTypeSetSource};
    message.request.task.file_path = file_path;
    return lottie_service_task_request(task, &message);
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str) {
    kelo_check(slot_str);
    LottieServiceMessage message = {.type = LottieServiceRequestTypeOverrideSlot};
    message.request.task.slot_str = slot_str;
    return lottie_service_task_request(task, &message);
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* out) {
    kelo_check(out);
    LottieServiceMessage message = {.type = LottieServiceRequestTypeGetInfo};
    message.request.task.task_info = out;
    return lottie_service_task_request(task, &message);
}

bool lottie_service_task_start(LottieServiceTask* task) {
    LottieServiceMessage message = {.type = LottieServiceRequestTypeStart};
    return lottie_service_task_request(task, &message);
}

/* ---- rendering (service thread) ---- */

static void lottie_task_update(void* context) {
    LottieServiceTask* task = context;
    /* A call queued earlier may run after the source was dropped; there is then nothing to draw
       into. */
    if(!task->canvas_buf) return;
    uint32_t now = kelo_get_tick();
    /* Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
       32. */
    uint32_t elapsed = now - task->last_frame_time;
    task->last_frame_time = now;
    /* Progress follows the clock and not the number of calls, so a late timer skips frames instead
       of slowing playback. At 60 fps, 50 ms add 3 frames; with max_frame 60, going from 59 to 62
       then wraps to 2. */
    task->current_frame += (float)elapsed / 1000.0f * task->fps;
    /* The last frame and frame 0 are the same point of the loop. */
    if(task->current_frame > task->max_frame) task->current_frame -= task->max_frame;
#if LOTTIE_WITH_RENDERER
    float frame = roundf(task->current_frame);
    if(task->slot_changed) {
        /* The renderer rebuilds the picture only when the frame changes: pass by another one first,
         * or an override would not show until the animation moves on (never, for a single frame). */
        tvg_animation_set_frame(task->tvg_anim, frame >= 0.5f ? frame - 0.5f : frame + 0.5f);
        task->slot_changed = false;
    }
    tvg_animation_set_frame(task->tvg_anim, frame);
    tvg_canvas_update(task->tvg_canvas);
    tvg_canvas_draw(task->tvg_canvas, true);
    /* Drawing is complete only after the sync, so the callback must come after it. */
    tvg_canvas_sync(task->tvg_canvas);
#endif
    /* Runs on the service thread. The next update draws into the same buffer, so a receiver that
       keeps the frame has to copy it. */
    if(task->callback) task->callback(task->canvas_buf, task->callback_context);
}

/* The task back to "no source": nothing is drawn until a source loads. */
static void lottie_task_drop_source(LottieServiceTask* task) {
    /* Without this the timer would go on firing for a task that has nothing to draw. */
    kelo_event_loop_timer_stop(task->timer);
    task->started = false;
    free(task->canvas_buf);
    task->canvas_buf = NULL;
    memset(&task->info, 0, sizeof(task->info));
    task->fps = 0.0f;
    task->max_frame = 0.0f;
    task->current_frame = 0.0f;
}

#if LOTTIE_WITH_RENDERER

/* The picture is obtained from the animation and shares its lifetime, so the two are replaced
   together. A new animation has no override applied, hence slot 0. */
static void lottie_renderer_new(LottieServiceTask* task) {
    task->tvg_anim = tvg_lottie_animation_new();
    kelo_check(task->tvg_anim);
    task->tvg_paint = tvg_animation_get_picture(task->tvg_anim);
    task->tvg_canvas = tvg_swcanvas_create(TVG_ENGINE_OPTION_SMART_RENDER);
    kelo_check(task->tvg_canvas);
    task->slot = 0;
}

static void lottie_renderer_delete(LottieServiceTask* task) {
    /* The canvas goes first, since it may still hold the picture that belongs to the animation. */
    tvg_canvas_destroy(task->tvg_canvas);
    tvg_animation_del(task->tvg_anim);
}

/* Drops the old source before reading the new one, so a failed load does not bring the previous
   animation back. canvas_buf is allocated only once size and timing have passed their tests, and
   is released again if the canvas refuses the picture; on each failure the task is therefore left
   without a source. */
static bool lottie_set_source(LottieServiceTask* task, const char* path) {
    /* Another source on a task that had one: a fresh animation and canvas, so nothing of the old
     * picture or its overrides remains. */
    if(task->canvas_buf) {
        /* Done before the drop below, while the buffer that the old canvas targets still exists. */
        lottie_renderer_delete(task);
        lottie_renderer_new(task);
    }
    lottie_task_drop_source(task);
    char* data = NULL;
    size_t size = 0;
    SafeFileStatus read =
        safe_file_read_bounded(task->owner->storage, path, LOTTIE_SERVICE_FILE_SIZE_MAX, &data, &size);
    if(read != SafeFileOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read %s (%d)", path, (int)read);
        return false;
    }
    /* The final true makes the renderer take its own copy, which is why data can be freed right
       after. */
    Tvg_Result loaded = tvg_picture_load_data(task->tvg_paint, data, (uint32_t)size, "lottie+json", NULL, true);
    free(data);
    if(loaded != TVG_RESULT_SUCCESS) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: not a Lottie animation (%d)", path, loaded);
        return false;
    }
    tvg_lottie_animation_set_quality(task->tvg_anim, 0);
    float width = 0.0f, height = 0.0f, total = 0.0f, duration = 0.0f;
    if(tvg_picture_get_size(task->tvg_paint, &width, &height) != TVG_RESULT_SUCCESS ||
       tvg_animation_get_total_frame(task->tvg_anim, &total) != TVG_RESULT_SUCCESS ||
       tvg_animation_get_duration(task->tvg_anim, &duration) != TVG_RESULT_SUCCESS) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: no size or timing", path);
        return false;
    }
    /* Each test is written so that NaN fails it too. */
    int32_t w = (int32_t)width, h = (int32_t)height;
    /* The upper bounds allow a fraction above the maximum because the size is cut to whole pixels:
       a width of the maximum plus 0.5 passes and becomes the maximum, while 0.9 fails the lower
       bound. */
    if(!(width >= 1.0f && height >= 1.0f) || !(width < LOTTIE_SERVICE_CANVAS_WIDTH_MAX + 1.0f) ||
       !(height < LOTTIE_SERVICE_CANVAS_HEIGHT_MAX + 1.0f)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: picture %.1f x %.1f is outside 1 x 1 .. %d x %d", path,
                              (double)width, (double)height, LOTTIE_SERVICE_CANVAS_WIDTH_MAX,
                              LOTTIE_SERVICE_CANVAS_HEIGHT_MAX);
        return false;
    }
    /* For example, 120 frames in 2 seconds give 60 fps. A duration of zero is turned away by the
       test that follows. */
    float fps = total / duration;
    if(!(total >= 1.0f) || !(duration > 0.0f) || !(fps > 0.0f) || !isfinite(fps)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: %.2f frames in %.3f s cannot be played", path, (double)total,
                              (double)duration);
        return false;
    }
    /* The graphics library's ARGB8888 rows are the width's 4 bytes a pixel, without padding. */
    uint32_t stride = (uint32_t)w;
    /* 60 frames run from 0 to 59. A single frame gives 0, which tells the start handler that no
       timer is needed. */
    task->max_frame = total - 1.0f;
    task->fps = fps;
    task->info.canvas_width = w;
    task->info.canvas_height = h;
    /* In bytes, while stride counts pixels: 200 x 100 gives 200 * 100 * 4 = 80000. The widget
       sizes its own copy from this value. */
    task->info.canvas_buf_size = stride * (uint32_t)h * sizeof(uint32_t);
    task->canvas_buf = malloc(task->info.canvas_buf_size);
    /* This colour space has premultiplied alpha, which the widget declares on its draw buffer;
       change the two together. */
    if(tvg_swcanvas_set_target(task->tvg_canvas, task->canvas_buf, stride, (uint32_t)w, (uint32_t)h,
                               TVG_COLORSPACE_ARGB8888) != TVG_RESULT_SUCCESS ||
       tvg_canvas_add(task->tvg_canvas, task->tvg_paint) != TVG_RESULT_SUCCESS) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: the canvas cannot take the picture", path);
        /* Clears info and canvas_buf, so later requests see no source instead of a half-prepared
           one. */
        lottie_task_drop_source(task);
        return false;
    }
    return true;
}

/* Keeps at most one override. It first returns to the file's own values, then builds and applies
   the new one; if the new one is refused, the animation stays on the file's values, not on the
   previous override. */
static bool lottie_override_slot(LottieServiceTask* task, const char* slot_str) {
    if(tvg_lottie_animation_apply_slot(task->tvg_anim, 0) != TVG_RESULT_SUCCESS) return false;
    /* Set before the new override is tried, because the reset alone may already have changed the
       picture. */
    task->slot_changed = true;
    /* The reset leaves the previous override unused: drop it, so repeated overrides (a progress
     * indicator moved every second) do not pile up in the renderer. */
    if(task->slot) {
        tvg_lottie_animation_del_slot(task->tvg_anim, task->slot);
        task->slot = 0;
    }
    /* The renderer reports text it cannot use with id 0, the same value that stands for no
       override. */
    uint32_t id = tvg_lottie_animation_gen_slot(task->tvg_anim, slot_str);
    if(id == 0) return false;
    if(tvg_lottie_animation_apply_slot(task->tvg_anim, id) != TVG_RESULT_SUCCESS) {
        /* It was generated but not applied, and its id is not stored, so this is the last chance
           to delete it. */
        tvg_lottie_animation_del_slot(task->tvg_anim, id);
        return false;
    }
    task->slot = id;
    return true;
}

#else

static void lottie_renderer_new(LottieServiceTask* task) {
    (void)task;
}

static void lottie_renderer_delete(LottieServiceTask* task) {
    (void)task;
}

/* Without the renderer canvas_buf stays NULL after this, so info and start requests answer false
   as well. */
static bool lottie_set_source(LottieServiceTask* task, const char* path) {
    lottie_task_drop_source(task);
    kelo_log_print_format(KeloLogLevelError, TAG, "%s: built without the Lottie renderer", path);
    return false;
}

static bool lottie_override_slot(LottieServiceTask* task, const char* slot_str) {
    (void)task;
    (void)slot_str;
    return false;
}

#endif

/* ---- handlers ---- */

static void lottie_handle_alloc(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = malloc(sizeof(LottieServiceTask));
    task->owner = service;
    /* The timer is only created here; the start handler sets it going once a source is loaded. */
    task->timer =
        kelo_event_loop_timer_alloc(service->event_loop, lottie_task_update, KeloEventLoopTimerTypePeriodic, task);
    lottie_renderer_new(task);
    task->callback = message->request.alloc.callback;
    task->callback_context = message->request.alloc.context;
    *(LottieServiceTask**)message->result = task;
}

static void lottie_handle_free(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieServiceTask* task = message->request.task.task;
    /* The timer holds the task as its context, so it goes first. The renderer follows before the
       buffer, because its canvas targets that memory. */
    kelo_event_loop_timer_free(task->timer);
    lottie_renderer_delete(task);
    free(task->canvas_buf);
    free(task);
}

static void lottie_handle_set_source(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    *(bool*)message->result = lottie_set_source(message->request.task.task, message->request.task.file_path);
}

static void lottie_handle_override_slot(LottieService* service, LottieServiceMessage* message) {
    /* Without a source the override is not attempted and the answer is false. A refused override
       is redrawn too, since the reset may have removed the one on screen. */
    LottieServiceTask* task = message->request.task.task;
    *(bool*)message->result = task->canvas_buf && lottie_override_slot(task, message->request.task.slot_str);
    /* Shown at once, also when the animation does not move (a single frame has no timer). */
    if(task->canvas_buf && task->started) kelo_event_loop_pend_callback(service->event_loop, lottie_task_update, task);
}

static void lottie_handle_get_info(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieServiceTask* task = message->request.task.task;
    bool ok = task->canvas_buf != NULL;
    /* On a false answer the caller's struct is left untouched. */
    if(ok) *message->request.task.task_info = task->info;
    *(bool*)message->result = ok;
}

static void lottie_handle_start(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task.task;
    bool ok = task->canvas_buf != NULL;
    if(ok) {
        task->started = true;
        /* Time before the start must not count as playing time. current_frame is kept, so starting
           again continues from where the animation stood. */
        task->last_frame_time = kelo_get_tick();
        if(ceilf(task->max_frame) > 0.0f) {
            /* Whole milliseconds: 30 fps gives 33, and 2000 fps gives 0, which is raised to 1
               below. The rounding does not change the speed, because each update measures the real
               time passed. */
            uint32_t interval = (uint32_t)(1000.0f / task->fps);
            /* More than 1000 frames a second still gives one frame per tick. */
            kelo_event_loop_timer_start(task->timer, interval ? interval : 1U);
        } else {
            kelo_event_loop_timer_stop(task->timer);
        }
        /* Draws the first picture without waiting for an interval; for a single frame it is the
           only drawing that the start arranges. */
        kelo_event_loop_pend_callback(service->event_loop, lottie_task_update, task);
    }
    *(bool*)message->result = ok;
}

typedef void (*LottieMessageHandler)(LottieService* service, LottieServiceMessage* message);

static const LottieMessageHandler lottie_message_handlers[LottieServiceRequestTypeCount] = {
    [LottieServiceRequestTypeAlloc] = lottie_handle_alloc,
    [LottieServiceRequestTypeFree] = lottie_handle_free,
    [LottieServiceRequestTypeSetSource] = lottie_handle_set_source,
    [LottieServiceRequestTypeOverrideSlot] = lottie_handle_override_slot,
    [LottieServiceRequestTypeGetInfo] = lottie_handle_get_info,
    [LottieServiceRequestTypeStart] = lottie_handle_start,
};

static void lottie_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    LottieService* service = context;
    LottieServiceMessage message;
    if(kelo_message_queue_get(service->message_queue, &message, 0) != KeloStatusOk) return;
    kelo_check(message.type < LottieServiceRequestTypeCount);
    lottie_message_handlers[message.type](service, &message);
    /* Must stay the last step: once the flag is set, the caller may free it and leave the stack
       frame that result points into. After a Free request the task is gone too, so nothing here
       may touch it. */
    kelo_event_flag_set(message.lock, 1U);
}

int32_t lottie_srv(void* context) {
    (void)context;
    LottieService* service = malloc(sizeof(LottieService));
    service->event_loop = kelo_event_loop_alloc();
    /* One slot is enough, since each caller waits for its answer; further callers block while
       putting their message. */
    service->message_queue = kelo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    service->storage = kelo_record_open(RECORD_STORAGE);
#if LOTTIE_WITH_RENDERER
    /* No worker threads: every renderer object lives in this thread. */
    kelo_check(tvg_engine_init(0) == TVG_RESULT_SUCCESS);
#endif
    kelo_event_loop_subscribe_message_queue(service->event_loop, service->message_queue, KeloEventLoopEventIn,
                                            lottie_queue_callback, service);
    /* Published last, when the renderer, the queue and its subscription are ready, so that no
       client gets a half-built service. */
    kelo_record_create(RECORD_LOTTIE, service);
    kelo_event_loop_run(service->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
