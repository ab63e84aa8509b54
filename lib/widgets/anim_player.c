/*
 * Plays an animation file on a canvas. A library timer drives it: each tick asks the file for a
 * frame, which lands in a buffer shared by file and canvas, then redraws and informs the frame
 * callback. Loading a source ties file, buffer, canvas and timer period together. The timer runs
 * only while a file is loaded, because the tick uses the file without a check.
 */
#include "anim_player_i.h"

#include "widgets_i.h"

#include <kelo_log.h>
#include <kelo_record.h>

#include <stdlib.h>
#include <string.h>

#define TAG "AnimPlayer"

static void anim_player_tick(lv_timer_t* timer) {
    AnimPlayer* player = lv_timer_get_user_data(timer);
    AnimFileFrameInfo frame = anim_file_frame(player->file);
    // A frame that stays for several ticks leaves the canvas as it is: nothing to redraw.
    if(!(frame.flags & AnimFileFrameFlagNoChange)) lv_obj_invalidate(player->canvas);
    // The end of a one-shot section stops the timer; anim_player_start sets it going again.
    if(frame.flags & AnimFileFrameFlagFinished) lv_timer_pause(player->timer);
    // Comes last, so that a callback which restarts the player is not undone by the pause above.
    if(player->frame_cb) player->frame_cb(player, &frame, player->frame_cb_context);
}

static void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    AnimPlayer* player = (AnimPlayer*)obj;
    player->canvas = lv_canvas_create(obj);
    // The period of 1000 ms is provisional; loading a file sets the real one.
    player->timer = lv_timer_create(anim_player_tick, 1000, player);
    lv_timer_set_repeat_count(player->timer, -1);
    // No file yet, and a tick would need one.
    lv_timer_pause(player->timer);
    player->storage = kelo_record_open(RECORD_STORAGE);
}

static void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    AnimPlayer* player = (AnimPlayer*)obj;
    // The timer goes first so that no tick can reach the freed file, and the file goes before the
    // buffer it writes to.
    lv_timer_delete(player->timer);
    if(player->file) anim_file_free(player->file);
    free(player->canvas_buf);
    free(player->file_path);
    kelo_record_close(RECORD_STORAGE);
}

static const WidgetClassBehaviour anim_player_behaviour = {
    .constructor_cb = anim_player_constructor,
    .destructor_cb = anim_player_destructor,
    .instance_size = sizeof(AnimPlayer),
};

void anim_player_class_prepare(void) {
    widget_class_set_behaviour(&anim_player_lvgl_class, &anim_player_behaviour);
}

AnimPlayer* anim_player_alloc(Widget* parent) {
    kelo_check(parent);
    anim_player_class_prepare();
    return (AnimPlayer*)widgets_create(&anim_player_lvgl_class, &parent->base);
}

void anim_player_free(AnimPlayer* player) {
    kelo_check(player);
    // Deleting the object runs the destructor, which releases the file, the buffers and the timer.
    lv_obj_delete(&player->base.base);
}

Widget* anim_player_get_base(AnimPlayer* player) {
    kelo_check(player);
    return &player->base;
}

static void anim_player_show_load_error(AnimPlayer* player) {
    const lv_image_header_t* header = &I_load_error_9x9.header;
    // The canvas now shows constant picture data, not canvas_buf, which stays allocated until the
    // next successful load or the destructor.
    lv_canvas_set_buffer(player->canvas, (void*)I_load_error_9x9.data, header->w, header->h, header->cf);
    lv_obj_invalidate(player->canvas);
}

bool anim_player_set_source(AnimPlayer* player, const char* path) {
    kelo_check(player);
    // Compares with the last path requested, loaded or not, so a repeated call neither restarts
    // the animation nor retries a failed file.
    if(player->file_path && path && strcmp(player->file_path, path) == 0) return player->file != NULL;

    free(player->file_path);
    player->file_path = NULL;
    // Paused before the file is freed, and left paused on each failing return below.
    lv_timer_pause(player->timer);
    if(player->file) {
        anim_file_free(player->file);
        player->file = NULL;
    }
    // Unloading keeps canvas_buf, as the canvas still points to it.
    if(path == NULL) return false;

    // Stored before the outcome is known; this is what makes a failed path count as already set.
    player->file_path = strdup(path);
    AnimFile* file = anim_file_alloc(player->storage, path);
    AnimFileInfo info = {0};
    if(file) info = anim_file_info(file);
    if(file && info.fps == 0) {
        /* The timer period is 1000 / fps: a file without a frame rate cannot be played. */
        kelo_log_print_format(KeloLogLevelError, TAG, "%s: frame rate 0", path);
        anim_file_free(file);
        file = NULL;
    }
    if(file == NULL) {
        anim_player_show_load_error(player);
        return false;
    }

    player->file = file;
    // The old buffer can go now: the file that wrote to it is gone, and the canvas gets the new
    // one below.
    free(player->canvas_buf);
    player->canvas_buf = malloc(info.out_buffer_size);
    anim_file_set_out_buf(file, player->canvas_buf);
    lv_canvas_set_buffer(player->canvas, player->canvas_buf, (int32_t)info.width, (int32_t)info.height,
                         LV_COLOR_FORMAT_RGB888);
    anim_file_set_section(file, AnimFilePlayFlagLoop, "default");
    // Whole milliseconds: 25 fps gives 40, 30 fps gives 33. The check above rules out a division
    // by zero.
    lv_timer_set_period(player->timer, (uint32_t)(1000U / info.fps));
    lv_timer_resume(player->timer);
    return true;
}

bool anim_player_start(AnimPlayer* player) {
    kelo_check(player);
    if(player->file == NULL) return false;
    lv_timer_resume(player->timer);
    // Makes the timer due at once; resuming alone could wait for up to a full period.
    lv_timer_ready(player->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* player) {
    kelo_check(player);
    if(player->file == NULL) return false;
    lv_timer_pause(player->timer);
    return true;
}

bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name) {
    kelo_check(player && name);
    if(player->file == NULL) return false;
    // The timer is left alone: after a one-shot section has finished, anim_player_start is needed
    // as well.
    return anim_file_set_section(player->file, flags, name);
}

void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context) {
    kelo_check(player);
    // Passing NULL for both removes the callback.
    kelo_check(callback || context == NULL);
    player->frame_cb = callback;
    player->frame_cb_context = context;
}
