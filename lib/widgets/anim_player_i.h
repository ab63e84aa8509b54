/* The player's record, embedded by the widgets built on it. */
#pragma once

#include "anim_player.h"

#include <storage.h>

struct AnimPlayer {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    lv_timer_t* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
};

/* Gives the player's class its behaviour; before the first object of it or of a class built on it. */
void anim_player_class_prepare(void);
