/*
 * The account settings (appid "account_settings"): linking the device to the user's cloud account
 * with a pairing code, and unlinking it.
 */
#pragma once

#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The e-mail in place as its first character, "..." and the part from the first at-sign on
 * ("j...@example.com"); an empty e-mail or one without an at-sign stays as it is. */
void account_settings_get_short_email(KeloString* email);

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t account_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
