/*
 * Settings application descriptor: how a settings application describes its row of the settings menu.
 * The settings menu allocates one, resets it before each query and hands it to the application's
 * entry, which fills it in. The descriptor owns its strings; the setters copy.
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    KeloString* front_title; /* row label in the front menu */
    KeloString* back_title;  /* row label in the back menu */
    KeloString* menu_extra;  /* sub-label in both menus; empty unless the application sets it */
    KeloString* front_icon;  /* path of the front row icon (".image" or ".anim") */
    KeloString* back_icon;   /* path of the back row icon */
    bool display_in_menu;    /* the row is shown */
} SettingsAppDescriptor;

/* Five empty strings, display_in_menu true. */
SettingsAppDescriptor* settings_app_descriptor_alloc(void);
void settings_app_descriptor_free(SettingsAppDescriptor* desc);
/* Empties the five strings and sets display_in_menu back to true. */
void settings_app_descriptor_reset(SettingsAppDescriptor* desc);

#ifdef __cplusplus
}
#endif
