/*
 * Lottie service: renders Lottie animations (JSON files) in its own thread ("LottieSrv", record
 * "lottie"). A client allocates a render task with a frame callback, gives it a file and starts it;
 * the service then renders the frames at the animation's own rate into the task's ARGB8888 buffer
 * (premultiplied alpha, rows of the graphics library's ARGB8888 stride) and hands each finished frame
 * to the callback, in the service thread.
 *
 * Slot overrides replace named animated properties of the file with JSON values in the renderer's
 * slot format, for example {"progress": {"p": {"a": 0, "k": [30, 8]}}}.
 *
 * Every call blocks until the service thread has handled it, so it must not be made from that thread
 * (a frame callback). NULL handles and texts are broken contracts (crash).
 *
 * A source is refused (false) when it cannot be read or parsed, is larger than
 * LOTTIE_SERVICE_FILE_SIZE_MAX, has no frames or a duration of 0 or less, or a picture of zero size or
 * larger than the back display (160 x 80), the larger of the two displays. A build without the
 * renderer refuses every source.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

#define LOTTIE_SERVICE_CANVAS_WIDTH_MAX 160
#define LOTTIE_SERVICE_CANVAS_HEIGHT_MAX 80
#define LOTTIE_SERVICE_FILE_SIZE_MAX (256U * 1024U)

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

/* A finished frame: canvas_buf_size bytes of the task's buffer, valid until the callback returns. */
typedef void (*LottieServiceTaskCallback)(const void* canvas_buf, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    uint32_t canvas_buf_size; /* canvas_width x canvas_height x 4 */
} LottieServiceTaskInfo;

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
void lottie_service_task_free(LottieServiceTask* task);
bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path);
/* Resets every earlier override to the file's values, then applies this one; false when the text is
 * not a slot of the animation (the reset stays). */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str);
/* False while no source is set. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* out);
/* Draws the first frame at once and, for more than one frame, the next ones at the animation's rate;
 * starting again restarts the timing. False while no source is set. */
bool lottie_service_task_start(LottieServiceTask* task);

int32_t lottie_srv(void* context);

#ifdef __cplusplus
}
#endif
