/* A start-up hook of the scenario tests only: a volume knob on the buttons, for device programs
 * without the sound settings' screen (the GUI's fixture program). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Volume: <v>" with the service's volume at start; then a long press of OK raises the volume by
 * 0.25 and one of Back lowers it by 0.25 (within 0..1, logged as "Volume set: <v>"), and a short
 * press of Start plays "/ext/shared/sounds/volume_change.snd" ("Played: <path>" or "Not played: ..."). */
void audio_volume_fixture_startup(void);

#ifdef __cplusplus
}
#endif
