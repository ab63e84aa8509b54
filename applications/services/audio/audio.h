/*
 * Audio service: plays ".snd" files (raw signed 16-bit little-endian samples, no header, at the SAI's
 * frame rate) through the SAI ring and the amplifier, with the user volume and short fades, and keeps
 * the volume in "/data/audio.json". Record "audio"; thread "AudioSrv".
 *
 * Callers hold an enable while they may play: the amplifier is powered only while somebody holds one,
 * and the first enable waits 100 ms before a sound starts (one such hold-off at a time; none when the
 * amplifier is still on for a sound or a hold-off). A new file fades the running sound out
 * (441 samples) and then starts from silence (a 45-sample fade-in).
 *
 * A NULL instance or path, a volume outside 0..1, and playing without an enable are broken contracts
 * (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

/* The message of audio_get_pubsub. */
typedef enum {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    uint8_t type; /* AudioEventType */
} AudioEvent;

typedef struct Audio Audio;

/* Both wait until the service has handled them. */
void audio_enable(Audio* audio);
void audio_disable(Audio* audio);

/* Waits; true when the file was queued, started, or a running sound fades out for it; false when
 * opening or reading the file failed (a file that cannot be opened is refused at once, also when it
 * would only have been queued, and changes nothing). */
bool audio_play_file(Audio* audio, const char* path);
/* Fades the running sound out and drops a queued one; does not wait. */
void audio_stop(Audio* audio);
/* 0..1, kept rounded to hundredths (halves away from zero); does not wait. */
void audio_set_volume(Audio* audio, float volume);
/* Waits. */
float audio_get_volume(Audio* audio);
/* AudioEvent on every volume change. */
KeloPubSub* audio_get_pubsub(Audio* audio);

int32_t audio_srv(void* context);

#ifdef __cplusplus
}
#endif
