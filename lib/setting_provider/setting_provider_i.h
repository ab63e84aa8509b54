/*
 * Inside the setting provider: the per-type operations the dispatch calls. Private to the module.
 */
#pragma once

#include "setting_provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SETTING_PROVIDER_TAG "SettingProvider"

typedef enum {
    SettingLoadResultOk = 0,       /* value taken from the document */
    SettingLoadResultFallback = 1, /* value taken, but the document was corrected */
    SettingLoadResultFailure = 2,  /* value unusable: the dispatch resets it */
} SettingLoadResult;

/* value is the record plus the setting's offset (NULL stays NULL for reset). */
typedef struct {
    bool (*validate)(const SettingProviderSetting* setting, const void* value);
    bool (*save)(cJSON* node, const SettingProviderSetting* setting, const void* value);
    SettingLoadResult (*load)(cJSON* node, const SettingProviderSetting* setting, void* value);
    void (*reset)(cJSON* node, const SettingProviderSetting* setting, void* value);
} SettingTypeActions;

extern const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount];

#ifdef __cplusplus
}
#endif
