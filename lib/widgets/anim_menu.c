/*
 * Builds a menu on top of the animation player, where the selected option is shown by the section
 * of the animation that is playing. Loading a source starts the loop of the first option. From
 * then on the input handler moves the index, plays the transition between the two options and lets
 * the new option's loop follow; choosing reports the index to the callback.
 */
#include "anim_player_i.h"

#include "widget_rules.h"
#include "widgets_i.h"

#include <input.h>

#include <stdio.h>

struct AnimMenu {
    /* Must stay first: the casts between Widget, AnimPlayer and AnimMenu rely on a shared address. */
    AnimPlayer base;
    AnimMenuCallback callback;
    void* context;
    uint32_t option_count;
    uint32_t current_idx;
};

/* Section names are short: "transition-%zu-to-%zu" of two indices stays within 35 characters. */
#define ANIM_MENU_SECTION_NAME_SIZE 36

static bool anim_menu_input(Widget* widget, const InputEvent* event) {
    AnimMenu* menu = (AnimMenu*)widget;
    /* Other event types are left unconsumed, so a press counts once, as its Short event. */
    if(event->type != InputTypeShort) return false;
    uint32_t from = menu->current_idx;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        menu->current_idx = list_index_move(from, menu->option_count, event->key == InputKeyUp);
        break;
    case InputKeyOk:
    case InputKeyStart:
        if(menu->callback) menu->callback(menu->current_idx, menu->context);
        return true;
    default:
        return false;
    }
    /* A move that ends on the same index plays nothing, yet the event still counts as handled. */
    if(menu->current_idx != from) {
        char name[ANIM_MENU_SECTION_NAME_SIZE];
        /* From option 0 to 1 this plays "transition-0-to-1" once and then loops "item-1". */
        snprintf(name, sizeof(name), "transition-%zu-to-%zu", (size_t)from, (size_t)menu->current_idx);
        if(anim_player_set_section(&menu->base, AnimFilePlayFlagNone, name)) {
            snprintf(name, sizeof(name), "item-%zu", (size_t)menu->current_idx);
            /* FinishCurrent makes the loop wait for the transition instead of cutting it off. */
            anim_player_set_section(&menu->base, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, name);
        }
    }
    return true;
}

static void anim_menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    widget_set_input_feed_callback((Widget*)obj, anim_menu_input);
}

const lv_obj_class_t anim_menu_lvgl_class = {
    .base_class = &anim_player_lvgl_class,
    .constructor_cb = anim_menu_constructor,
    .name = "widget-anim-menu",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(AnimMenu),
};

AnimMenu* anim_menu_alloc(Widget* parent) {
    kelo_check(parent);
    /* The player is the base class, so its behaviour has to be in place before a menu object is
       constructed. */
    anim_player_class_prepare();
    return (AnimMenu*)widgets_create(&anim_menu_lvgl_class, &parent->base);
}

Widget* anim_menu_get_base(AnimMenu* menu) {
    kelo_check(menu);
    return &menu->base.base;
}

bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t option_count) {
    kelo_check(menu && path && option_count >= 1);
    /* A failed load returns before option_count changes. */
    if(!anim_player_set_source(&menu->base, path)) return false;
    menu->option_count = option_count;
    /* Replaces the "default" loop that the player selects on loading. */
    anim_player_set_section(&menu->base, AnimFilePlayFlagLoop, "item-0");
    return true;
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    kelo_check(menu);
    menu->callback = callback;
    menu->context = context;
}
