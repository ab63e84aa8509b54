/*
 * Runs a repeating three-second LVGL animation as a clock: its value 1 starts the wave and its
 * value 2 calls the owner's callback. The wave's frames arrive in prompt_overlay_frame, which
 * turns the frame index into a vertical offset for the target. Start overrides that clock: the
 * press deletes the animation and holds the target down, the release starts a fresh cycle. The
 * overlay extends AnimPlayer, so one pointer serves as player, widget and animation variable.
 */
#include "prompt_overlay.h"

#include "nolt_widgets_i.h"

#include <anim_player_i.h>
#include <input.h>
#include <kelo_log.h>

#define TAG "PromptOverlay"

struct PromptOverlay {
    // Must stay the first member: the input handler and the constructor cast Widget and lv_obj_t
    // pointers straight to PromptOverlay.
    AnimPlayer base;
    Widget* target;
    size_t frame_idx;
    PromptOverlayCallback callback;
    void* callback_context;
    bool is_pressed;
    /* The prompt cycle's last value: 0 to 3 over each cycle. */
    int32_t time;
    bool has_wave;
};

/* The target's vertical offset by frame of the wave. */
// clang-format off
static const int8_t overlay_offset_animation[30] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1,
};
// clang-format on

#define PROMPT_OVERLAY_CYCLE_DELAY_MS 1000
#define PROMPT_OVERLAY_CYCLE_MS 3000
#define PROMPT_OVERLAY_PRESSED_OFFSET 2

static void prompt_overlay_set_target_offset(PromptOverlay* overlay, int32_t offset) {
    if(overlay->target) lv_obj_set_style_translate_y(&overlay->target->base, offset, LV_PART_MAIN);
}

static void prompt_overlay_play_wave(PromptOverlay* overlay) {
    overlay->frame_idx = 0;
    if(!overlay->has_wave) return;
    // A press leaves the player on the looping "idle" section, so the section is chosen again for
    // each wave.
    anim_player_set_section(&overlay->base, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION);
    anim_player_start(&overlay->base);
}

static void prompt_overlay_cycle_exec(void* var, int32_t value) {
    PromptOverlay* overlay = var;
    // LVGL calls this on each animation step, often with an unchanged value; acting only on a
    // change gives one wave and one callback per cycle.
    if(value == overlay->time) return;
    overlay->time = value;
    if(value == 1) {
        prompt_overlay_play_wave(overlay);
    } else if(value == 2 && overlay->callback) {
        overlay->callback(overlay->callback_context);
    }
}

static void prompt_overlay_cycle_start(PromptOverlay* overlay) {
    overlay->time = 0;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, prompt_overlay_cycle_exec);
    // The default linear path truncates to whole numbers, so 1 comes about 1000 ms into a cycle, 2
    // at about 2000 ms and 3 at its end. The delay applies only before the first cycle: the first
    // wave starts about 2 s after this call, later ones follow 3 s apart.
    lv_anim_set_values(&a, 0, 3);
    lv_anim_set_duration(&a, PROMPT_OVERLAY_CYCLE_MS);
    lv_anim_set_delay(&a, PROMPT_OVERLAY_CYCLE_DELAY_MS);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
}

static void prompt_overlay_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    PromptOverlay* overlay = context;
    overlay->frame_idx = frame->index;
    // While Start is held the looping section may still deliver frames, and they must not move the
    // target off its pressed offset.
    if(overlay->is_pressed) return;
    size_t count = sizeof(overlay_offset_animation) / sizeof(overlay_offset_animation[0]);
    // Frame 6 puts the target 2 px down and frame 24 puts it 1 px down; from frame 30 on, past the
    // table, it rests at 0.
    prompt_overlay_set_target_offset(overlay, frame->index < count ? overlay_offset_animation[frame->index] : 0);
}

static bool prompt_overlay_input(Widget* widget, const InputEvent* event) {
    PromptOverlay* overlay = (PromptOverlay*)widget;
    if(event->key != InputKeyStart) return false;
    if(event->type == InputTypePress) {
        overlay->is_pressed = true;
        if(overlay->has_wave) {
            anim_player_set_section(&overlay->base, AnimFilePlayFlagLoop, "idle");
            anim_player_start(&overlay->base);
        }
        // With the cycle gone, neither a new wave nor the callback can come while Start is held.
        lv_anim_delete(overlay, prompt_overlay_cycle_exec);
        prompt_overlay_set_target_offset(overlay, PROMPT_OVERLAY_PRESSED_OFFSET);
        return true;
    }
    if(event->type == InputTypeRelease) {
        overlay->is_pressed = false;
        prompt_overlay_set_target_offset(overlay, 0);
        // The player is left as it is; value 1 of the new cycle returns it to the default section.
        prompt_overlay_cycle_start(overlay);
        return true;
    }
    return false;
}

static void prompt_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    PromptOverlay* overlay = (PromptOverlay*)obj;
    AnimPlayer* player = &overlay->base;
    widget_set_blend_mode(&player->base, WidgetBlendModeAdditive);
    /* Without its wave the prompt still runs its cycle and takes Start: only the picture is missing,
     * and the player's load-error picture would cover the scene below. */
    overlay->has_wave = anim_player_set_source(player, PROMPT_OVERLAY_WAVE_PATH) &&
                        anim_player_set_section(player, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION);
    // Also false when the file loads but its default section cannot be set, so the other branch
    // clears the source again.
    if(overlay->has_wave) {
        anim_player_set_frame_callback(player, prompt_overlay_frame, overlay);
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "No wave animation in %s", PROMPT_OVERLAY_WAVE_PATH);
        anim_player_set_source(player, NULL);
        lv_obj_add_flag(player->canvas, LV_OBJ_FLAG_HIDDEN);
    }
    widget_set_input_feed_callback(&player->base, prompt_overlay_input);
    prompt_overlay_cycle_start(overlay);
}

const lv_obj_class_t prompt_overlay_lvgl_class = {
    .base_class = &anim_player_lvgl_class,
    .constructor_cb = prompt_overlay_constructor,
    .name = "widget-prompt-overlay",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(PromptOverlay),
};

PromptOverlay* prompt_overlay_alloc(Widget* parent) {
    kelo_check(parent);
    anim_player_class_prepare();
    return (PromptOverlay*)nolt_widgets_create(&prompt_overlay_lvgl_class, &parent->base);
}

void prompt_overlay_free(PromptOverlay* overlay) {
    kelo_check(overlay);
    lv_obj_delete(&overlay->base.base.base);
}

Widget* prompt_overlay_get_base(PromptOverlay* overlay) {
    kelo_check(overlay);
    return &overlay->base.base;
}

void prompt_overlay_set_animation_target(PromptOverlay* overlay, Widget* widget) {
    kelo_check(overlay);
    overlay->target = widget;
    // A target set while Start is held goes straight to the pressed offset.
    prompt_overlay_set_target_offset(overlay, overlay->is_pressed ? PROMPT_OVERLAY_PRESSED_OFFSET : 0);
}

void prompt_overlay_set_callback(PromptOverlay* overlay, PromptOverlayCallback callback, void* context) {
    kelo_check(overlay);
    overlay->callback = callback;
    overlay->callback_context = context;
}
