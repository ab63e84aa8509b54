/*
 * The "audio" module of the HTTP API: the volume (read, set with or without the confirmation sound)
 * and playback of a file from an application's assets folder. Calls into record "audio".
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define API_AUDIO_VOLUME_SOUND "/ext/shared/sounds/volume_change.snd"
#define API_AUDIO_ASSETS_ROOT "/ext/user_assets"

/* An ApiModuleCtx with the module's rows. */
void* api_audio_alloc(void);

#ifdef __cplusplus
}
#endif
