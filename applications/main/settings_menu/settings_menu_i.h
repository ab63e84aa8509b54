/* The settings menu's record and scenes. */
#pragma once

#include <stdatomic.h>
#include <stdbool.h>

#include "menu.h"
#include "settings_app_frame.h"

typedef enum {
    SettingsSceneIdStart = 0,
    SettingsSceneIdMain = 1,
    SettingsSceneIdMax = 2,
} SettingsSceneId;

/* Custom events besides SETTINGS_APP_EVENT_ABOUT_TO_EXIT. */
typedef enum {
    SceneCustomEventStartOrOkClicked = 1, /* the card's OK or Start, and a menu choice */
} SettingsCustomEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    char* launching_subapp; /* the row to select at the first entry of the menu, or NULL */
} SettingsApp;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    atomic_uint chosen_row; /* table index of the row chosen on the front (GUI thread) */
} SettingsSceneMain;

extern const Scene settings_scene_main;
extern const Scene* const settings_scenes[SettingsSceneIdMax];
