/*
 * Creates, clears and destroys the descriptor through which an application describes its menu row.
 * Allocation and reset lead to the same state, so one descriptor can serve many queries while
 * keeping its string objects.
 */
#include "settings_app_descriptor.h"

#include <stdlib.h>

#include "kelo_check.h"

SettingsAppDescriptor* settings_app_descriptor_alloc(void) {
    SettingsAppDescriptor* desc = calloc(1, sizeof(SettingsAppDescriptor));
    kelo_check(desc);
    desc->front_title = kelo_string_alloc();
    desc->back_title = kelo_string_alloc();
    desc->menu_extra = kelo_string_alloc();
    desc->front_icon = kelo_string_alloc();
    desc->back_icon = kelo_string_alloc();
    /* calloc has left this false, so the default is set by hand: a row shows unless the
       application hides it. */
    desc->display_in_menu = true;
    return desc;
}

void settings_app_descriptor_free(SettingsAppDescriptor* desc) {
    kelo_check(desc);
    kelo_string_free(desc->front_title);
    kelo_string_free(desc->back_title);
    kelo_string_free(desc->menu_extra);
    kelo_string_free(desc->front_icon);
    kelo_string_free(desc->back_icon);
    free(desc);
}

void settings_app_descriptor_reset(SettingsAppDescriptor* desc) {
    kelo_check(desc);
    kelo_string_reset(desc->front_title);
    kelo_string_reset(desc->back_title);
    kelo_string_reset(desc->menu_extra);
    kelo_string_reset(desc->front_icon);
    kelo_string_reset(desc->back_icon);
    desc->display_in_menu = true;
}
