/*
 * Shows an icon and a title in a row, with a background animation laid over them. Both pictures
 * are animation players owned by the card as child objects. While the background plays, its frame
 * callback looks up a vertical offset by frame index and shifts icon and title together; at the
 * end it hides the background again. The players are kept paused between runs, and each run
 * selects a section first and starts the player after that.
 */
#include "anim_player_i.h"

#include "widgets_i.h"

#include <kelo_log.h>

#define TAG "AnimTitleCard"

struct AnimTitleCard {
    Widget base;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    lv_obj_t* title_label;
};

/* Vertical offset of icon and title for background frames 0 to 29. */
static const int8_t card_offset_animation[30] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
};

const lv_obj_class_t anim_title_card_label_lvgl_class = {
    .base_class = &lv_label_class,
    .name = "anim-title-card-label",
};

static void anim_title_card_background_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    AnimTitleCard* card = context;
    /* A failed frame moves nothing; icon and title keep their last offset. */
    if(frame->flags & AnimFileFrameFlagError) return;
    /* The entries are one byte wide, so sizeof is also their number, 30. Frame 6 gives 2 pixels;
       frame 30 and later give 0. */
    int32_t offset = frame->index < sizeof(card_offset_animation) ? card_offset_animation[frame->index] : 0;
    /* A translation shifts the drawing without a new layout of the row. */
    lv_obj_set_style_translate_y(card->title_label, offset, LV_PART_MAIN);
    lv_obj_set_style_translate_y(&card->icon_anim->base.base, offset, LV_PART_MAIN);
    if(frame->flags & AnimFileFrameFlagFinished) {
        /* Hidden once finished, so that the last frame does not remain on top of the card. */
        widget_set_visible(&card->background_anim->base, false);
        anim_player_pause(card->background_anim);
    }
}

static void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    AnimTitleCard* card = (AnimTitleCard*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_anim = anim_player_alloc(&card->base);
    card->title_label = widgets_create(&anim_title_card_label_lvgl_class, obj);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
    /* Created after the icon and the label, because the library draws later children above earlier
       ones. */
    card->background_anim = anim_player_alloc(&card->base);
    Widget* background = &card->background_anim->base;
    /* Outside the layout it takes no place in the row and can overlap the other two. */
    widget_set_ignore_layout(background, true);
    widget_set_visible(background, false);
    /* Additive blending lets black pixels of the animation leave the card beneath unchanged. */
    widget_set_blend_mode(background, WidgetBlendModeAdditive);
    /* The callback uses the icon and the label, so it is set once both exist. */
    anim_player_set_frame_callback(card->background_anim, anim_title_card_background_frame, card);
    if(anim_player_set_source(card->background_anim, "/ext/shared/animations/wave_invitation_72x16.anim")) {
        /* Loading starts the timer; without this pause the background would run, and move the
           title, before it is asked to. */
        anim_player_pause(card->background_anim);
    }
}

static const WidgetClassBehaviour anim_title_card_behaviour = {
    .constructor_cb = anim_title_card_constructor,
    .instance_size = sizeof(AnimTitleCard),
};

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    kelo_check(parent);
    anim_player_class_prepare();
    /* The behaviour carries the constructor and the instance size, so it must be set before the
       object is created. */
    widget_class_set_behaviour(&anim_title_card_lvgl_class, &anim_title_card_behaviour);
    return (AnimTitleCard*)widgets_create(&anim_title_card_lvgl_class, &parent->base);
}

void anim_title_card_free(AnimTitleCard* card) {
    kelo_check(card);
    /* The icon, label and background are children and are deleted along with the card. */
    lv_obj_delete(&card->base.base);
}

Widget* anim_title_card_get_base(AnimTitleCard* card) {
    kelo_check(card);
    return &card->base;
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* path) {
    kelo_check(card && path);
    anim_player_set_source(card->icon_anim, path);
    /* Loading has just started the "default" loop; the icon waits for
       anim_title_card_run_icon_anim. */
    anim_player_pause(card->icon_anim);
}

void anim_title_card_set_title(AnimTitleCard* card, const char* text) {
    kelo_check(card && text);
    lv_label_set_text(card->title_label, text);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
    kelo_check(card);
    widget_set_visible(&card->background_anim->base, true);
    /* Without the loop flag the section ends, and the Finished frame then hides the background. */
    if(!anim_player_set_section(card->background_anim, AnimFilePlayFlagNone, "default")) {
        kelo_log_print_format(KeloLogLevelError, TAG, "failed to reset icon animation");
    }
    /* Selecting a section does not wake a paused player, so the start has to follow. */
    anim_player_start(card->background_anim);
}

void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section) {
    kelo_check(card && section);
    if(!anim_player_set_section(card->icon_anim, AnimFilePlayFlagNone, section)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "icon doesn't have \"%s\" section", section);
    }
    /* Needed on each run: the icon is paused after loading and again after a finished section. */
    anim_player_start(card->icon_anim);
}
