/*
 * The title card scene of the settings and applications menus: an animated card on the front (its
 * icon plays "enter" at the first entry, "steady" after), a card on the back with the navigation bar
 * hidden, and the front card's background 1 s after the entry and then every 5 s. A short OK or
 * Start posts open_event, which pushes next_scene; the frame's about-to-exit event plays the icon's
 * "exit"; Back is consumed (the card stays).
 *
 * The member's record begins with its SettingsAppFrame, whose config names the scene's texts
 * (SettingsAppFrameConfig.title_scene); the scene's data is a SettingsTitleScene.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "anim_player.h"
#include "kelo_event_loop_timer.h"
#include "scene_manager.h"
#include "title_card.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* title;
    const char* front_icon; /* an ".anim" with the sections enter, steady and exit */
    const char* back_icon;
    uint32_t scene_id;      /* the scene's own id in the member's table */
    uint32_t next_scene_id; /* pushed by OK and Start */
    uint32_t open_event;    /* the custom event OK and Start post */
} SettingsTitleSceneConfig;

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    KeloEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} SettingsTitleScene;

extern const Scene settings_title_scene;

#ifdef __cplusplus
}
#endif
