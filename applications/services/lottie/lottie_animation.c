/*
 * Shows the frames of a Lottie service task on a canvas that is a child of the widget. Setting a
 * source asks the service to load the file, sizes a private pixel buffer from the answer and then
 * starts playback. From then on the service thread delivers frames through a callback, which
 * copies them into that buffer and marks the widget for redrawing. The buffer and its size are
 * shared by the two threads and guarded by the GUI lock.
 */
#include "lottie_animation.h"

#include <stdlib.h>
#include <string.h>

#include <gfx/lv.h>

#include "kelo_check.h"
#include "kelo_record.h"
#include "lottie_service.h"

#define LOTTIE_ANIMATION_LOCK_TIMEOUT_MS 16U

/* base must stay the first member, because the class callbacks cast the lv_obj_t pointer straight
   to this type. */
struct LottieAnimation {
    Widget base;
    lv_obj_t* canvas;
    /* Lives in the widget because the canvas keeps a pointer to it instead of a copy. */
    lv_draw_buf_t draw_buf;
    uint32_t* canvas_buf; /* the last frame shown */
    uint32_t canvas_buf_size;
    LottieServiceTask* lottie_task;
};

/* Lottie thread: the GUI may be busy in a call that waits for this thread, so never wait long. */
static void lottie_animation_frame(const void* frame, void* context) {
    LottieAnimation* animation = context;
    if(lv_lock_timeout(LOTTIE_ANIMATION_LOCK_TIMEOUT_MS) != LV_RESULT_OK) return;
    /* Until a source is set there is no buffer to copy into. */
    if(animation->canvas_buf) {
        memcpy(animation->canvas_buf, frame, animation->canvas_buf_size);
        lv_obj_invalidate(&animation->base.base);
    }
    lv_unlock();
}

static void lottie_animation_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LottieAnimation* animation = (LottieAnimation*)obj;
    animation->canvas = lv_canvas_create(obj);
}

static void lottie_animation_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LottieAnimation* animation = (LottieAnimation*)obj;
    /* The task goes first: the call waits for the service thread, which uses this widget as its
       callback context and writes to canvas_buf. */
    if(animation->lottie_task) lottie_service_task_free(animation->lottie_task);
    free(animation->canvas_buf);
    animation->canvas_buf = NULL;
}

static const lv_obj_class_t lottie_animation_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = lottie_animation_constructor,
    .destructor_cb = lottie_animation_destructor,
    .name = "widget-lottie-animation",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(LottieAnimation),
};

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    kelo_check(parent);
    lv_obj_t* obj = widget_create_obj(&lottie_animation_lvgl_class, &parent->base);
    LottieAnimation* animation = (LottieAnimation*)obj;
    LottieService* service = kelo_record_open(RECORD_LOTTIE);
    animation->lottie_task = lottie_service_task_alloc(service, lottie_animation_frame, animation);
    return animation;
}

void lottie_animation_free(LottieAnimation* animation) {
    kelo_check(animation);
    lv_obj_delete(&animation->base.base);
}

Widget* lottie_animation_get_base(LottieAnimation* animation) {
    kelo_check(animation);
    return &animation->base;
}

bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
    kelo_check(animation);
    kelo_check(path);
    LottieServiceTaskInfo info;
    if(!lottie_service_task_set_source(animation->lottie_task, path) ||
       !lottie_service_task_get_info(animation->lottie_task, &info)) {
        return false;
    }
    uint32_t* buffer = realloc(animation->canvas_buf, info.canvas_buf_size);
    /* realloc keeps old pixels, so clear them to transparent before the canvas shows the buffer. */
    memset(buffer, 0, info.canvas_buf_size);
    animation->canvas_buf = buffer;
    animation->canvas_buf_size = info.canvas_buf_size;
    /* Set up again for every source, since realloc may have moved the buffer and the dimensions
       may differ. */
    lv_draw_buf_init(&animation->draw_buf, (uint32_t)info.canvas_width, (uint32_t)info.canvas_height,
                     LV_COLOR_FORMAT_ARGB8888,
                     lv_draw_buf_width_to_stride((uint32_t)info.canvas_width, LV_COLOR_FORMAT_ARGB8888), buffer,
                     info.canvas_buf_size);
    /* The renderer writes colours already multiplied by alpha; without the flag, translucent
       pixels would be blended with alpha twice. */
    lv_draw_buf_set_flag(&animation->draw_buf, LV_DRAW_BUF_FLAGS_PREMULTIPLIED);
    lv_canvas_set_draw_buf(animation->canvas, &animation->draw_buf);
    /* Started last, when the buffer already has the size of the frames to come. */
    return lottie_service_task_start(animation->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_str) {
    kelo_check(animation);
    kelo_check(slot_str);
    return lottie_service_task_override_slot(animation->lottie_task, slot_str);
}
