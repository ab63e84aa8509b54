/*
 * Streams raw samples from a file through a ring buffer to the SAI, applying volume and fades as
 * they are read. Callers put a message on a queue and the service's event loop does the work, so
 * one thread changes the playback state and no lock is needed. While a sound runs, SAI events lead
 * to refills of the half just played. A new file waits in a one-place queue until the running
 * sound has faded out or the amplifier's hold-off has ended.
 */
#include "audio.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "json_config.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_sai.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "storage.h"

#define TAG "AudioSrv"

#define AUDIO_BUFFER_SAMPLES 4096U
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2U)
#define AUDIO_QUEUE_SIZE 8U
#define AUDIO_HOLDOFF_MS 100U
#define AUDIO_CONFIG_PATH "/data/audio.json"
#define AUDIO_VOLUME_DEFAULT 1.0f
/* Full gain on the fade scale. Going down by 10 a sample takes 4410 / 10 = 441 samples; going up
   by 100 takes 45, as 44 steps reach 4400 and the next is capped at 4410. */
#define AUDIO_FADE_MAX 4410
#define AUDIO_FADE_IN_STEP 100
#define AUDIO_FADE_OUT_STEP 10

typedef enum {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
    AudioMessageTypeEnable = 4,
    AudioMessageTypeDisable = 5,
} AudioMessageType;

typedef struct {
    uint8_t type; /* AudioMessageType */
    KeloEventFlag* lock;
    bool* result;
    union {
        const char* file_name;
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

typedef enum {
    AudioFadeDirectionIn = 0,
    AudioFadeDirectionOut = 1,
} AudioFadeDirection;

/* Custom event bits: 1 << KeloHalSaiEvent. */
typedef enum {
    AudioBufferIndexPing = 1,
    AudioBufferIndexPong = 2,
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

struct Audio {
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;
    Storage* storage;
    File* file;
    KeloPubSub* event_pubsub;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
    float volume;
    bool sai_running;
    /* The ring still plays the last half that holds sound: stop at the next event. */
    bool draining;
    /* Position on the fade scale, within 0..AUDIO_FADE_MAX. It carries over from one refill to the
       next, so a fade can turn round midway. */
    int32_t fade_timer;
    AudioFadeDirection fade_direction;
    KeloString* queued_file;
    KeloEventLoopTimer* play_holdoff;
    size_t enable_holders;
};

/* ---- callers' side ---- */

static void audio_send(Audio* audio, AudioMessage* message, bool wait) {
    kelo_check(audio);
    /* Messages that carry pointers into the sender's memory are sent with wait, so that memory is
       still there when they are handled. A waiting call from the audio thread itself would block
       the very loop that has to answer it. */
    if(wait) message->lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(audio->message_queue, message, KeloWaitForever) == KeloStatusOk);
    if(wait) {
        kelo_event_flag_wait(message->lock, 1U, KeloFlagWaitAny, KeloWaitForever);
        kelo_event_flag_free(message->lock);
    }
}

void audio_enable(Audio* audio) {
    AudioMessage message = {.type = AudioMessageTypeEnable};
    audio_send(audio, &message, true);
}

void audio_disable(Audio* audio) {
    AudioMessage message = {.type = AudioMessageTypeDisable};
    audio_send(audio, &message, true);
}

bool audio_play_file(Audio* audio, const char* path) {
    kelo_check(path);
    bool result = false;
    AudioMessage message = {.type = AudioMessageTypePlayFile, .result = &result, .file_name = path};
    audio_send(audio, &message, true);
    return result;
}

void audio_stop(Audio* audio) {
    AudioMessage message = {.type = AudioMessageTypeStop};
    audio_send(audio, &message, false);
}

void audio_set_volume(Audio* audio, float volume) {
    kelo_check(volume >= 0.0f && volume <= 1.0f);
    /* 0.256 becomes 25.6, then 26, then 0.26; 0.125 becomes 12.5, then 13, then 0.13. NaN does not
       get this far, as it fails the check above. */
    AudioMessage message = {.type = AudioMessageTypeSetVolume, .set_volume = roundf(volume * 100.0f) / 100.0f};
    audio_send(audio, &message, false);
}

float audio_get_volume(Audio* audio) {
    float volume = 0.0f;
    AudioMessage message = {.type = AudioMessageTypeGetVolume, .get_volume = &volume};
    audio_send(audio, &message, true);
    return volume;
}

KeloPubSub* audio_get_pubsub(Audio* audio) {
    kelo_check(audio);
    return audio->event_pubsub;
}

/* ---- playback (audio thread) ---- */

static void audio_sai_stop(Audio* audio) {
    if(!audio->sai_running) return;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "sai stop");
    kelo_hal_sai_stop();
    audio->sai_running = false;
    /* Cleared here so that the next sound does not end at its first event. */
    audio->draining = false;
}

static void audio_close_file(Audio* audio) {
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
}

/* Volume and fade in place over the samples just read. */
static void audio_apply_gain(Audio* audio, int16_t* samples, size_t count) {
    float volume = audio->volume < 1.0f ? audio->volume : 1.0f;
    for(size_t i = 0; i < count; i++) {
        /* At fade position 2205 of 4410 and volume 0.5 the gain is 0.25, and a sample of 8000
           becomes 2000. The gain does not exceed 1, so the rounded product fits 16 bits. */
        float gain = ((float)audio->fade_timer / (float)AUDIO_FADE_MAX) * volume;
        samples[i] = (int16_t)lroundf((float)samples[i] * gain);
        if(audio->fade_direction == AudioFadeDirectionIn) {
            audio->fade_timer += AUDIO_FADE_IN_STEP;
        } else {
            audio->fade_timer -= AUDIO_FADE_OUT_STEP;
        }
        if(audio->fade_timer > AUDIO_FADE_MAX) audio->fade_timer = AUDIO_FADE_MAX;
        if(audio->fade_timer < 0) audio->fade_timer = 0;
    }
}

/* Reads the next samples into samples 0..count-1 of the buffer from `first`; whole samples of a short
 * read are played and the rest of the part is silence. Returns the bytes read. */
static size_t audio_fill(Audio* audio, size_t first, size_t count) {
    int16_t* samples = &audio->buffer[first];
    size_t bytes = storage_file_read(audio->file, samples, count * sizeof(int16_t));
    /* An odd last byte is dropped: 1001 bytes for a 2048-sample half give 500 samples, and the
       other 1548 are silenced. The returned count still includes that byte, so callers see the end
       of the file at the read that gives 0. */
    size_t whole = bytes / sizeof(int16_t);
    audio_apply_gain(audio, samples, whole);
    memset(&samples[whole], 0, (count - whole) * sizeof(int16_t));
    return bytes;
}

static void audio_amplifier_off_when_idle(Audio* audio) {
    /* Taking back the last enable does not cut off a running sound or a pending hold-off;
       audio_load_queued_file then turns the amplifier off later, when it has nothing to start. */
    if(!audio->sai_running && audio->enable_holders == 0 && !audio->play_holdoff) {
        kelo_hal_sai_disable_amplifier();
    }
}

/* Starts the queued file. It is reached straight from a play request, from the hold-off timer and
   at the end of the previous sound, and returns true if the SAI was started. */
static bool audio_load_queued_file(Audio* audio) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "loading queued file");
    audio_sai_stop(audio);
    /* Has to be set before audio_fill, which applies the gain while loading. */
    audio->fade_timer = 0;
    audio->fade_direction = AudioFadeDirectionIn;
    bool started = false;
    if(!kelo_string_empty(audio->queued_file)) {
        const char* path = kelo_string_get_cstr(audio->queued_file);
        audio_close_file(audio);
        if(!storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file: %s", path);
            audio_close_file(audio);
        } else if(audio_fill(audio, 0, AUDIO_BUFFER_SAMPLES) == 0 || storage_file_get_error(audio->file) != FSE_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to load file data: %s", path);
            audio_close_file(audio);
        } else {
            kelo_log_print_format(KeloLogLevelTrace, TAG, "sai start");
            /* Both halves are already filled here, so the SAI has sound to play while the first
               event is being handled. */
            kelo_hal_sai_start();
            audio->sai_running = true;
            started = true;
        }
    }
    /* Emptied after success and failure alike, so a file is neither repeated nor retried, and done
       last because path points into this string. */
    kelo_string_reset(audio->queued_file);
    if(!started && audio->enable_holders == 0) kelo_hal_sai_disable_amplifier();
    return started;
}

static void audio_end_of_sound(Audio* audio) {
    audio_sai_stop(audio);
    audio_close_file(audio);
    audio_load_queued_file(audio);
}

static void audio_fade_out(Audio* audio) {
    /* Just turns the direction: the gain falls from wherever it stands during the next refills,
       and audio_refill ends the sound after it has reached 0. */
    if(audio->sai_running) audio->fade_direction = AudioFadeDirectionOut;
}

/* The SAI's ring: each event says which half has just been played and may be refilled. */
static void audio_refill(Audio* audio, uint32_t which) {
    /* An event raised before the SAI was stopped may be handled after it; it is dropped here. */
    if(!audio->sai_running) return;
    if(audio->draining) {
        /* The half with the last sound has now been played in full. */
        audio_end_of_sound(audio);
        return;
    }
    if(which == AudioBufferIndexBoth) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Possible SAI underrun");
    }
    size_t first = which == AudioBufferIndexPong ? AUDIO_HALF_SAMPLES : 0;
    size_t count = which == AudioBufferIndexBoth ? AUDIO_BUFFER_SAMPLES : AUDIO_HALF_SAMPLES;
    /* Both tests are needed, as a fade-in starts at 0 too. With enough of the file left, a fade
       from full gain takes three events: the first refill writes the 441 falling samples, the
       second finds the timer at 0 and writes silence, and the third ends the sound after those
       samples have been played. */
    bool faded_out = audio->fade_direction == AudioFadeDirectionOut && audio->fade_timer == 0;
    if(faded_out) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "fade out finished");
        memset(&audio->buffer[first], 0, count * sizeof(int16_t));
        audio->draining = true;
    } else if(audio_fill(audio, first, count) == 0) {
        /* For a file of 5000 samples, 4096 are loaded at the start, the first event reads the
           other 904 and adds 1144 of silence, the second reads nothing and sets draining, and the
           third ends the sound once the 904 have been played. */
        audio->draining = true;
    }
    /* With both halves already played and now silent, there is no last sound to wait for. */
    if(audio->draining && which == AudioBufferIndexBoth) audio_end_of_sound(audio);
}

static void audio_custom_event(uint32_t events, void* context) {
    Audio* audio = context;
    audio_refill(audio, events & AudioBufferIndexBoth);
}

/* Interrupt context: only hand over. */
static void audio_sai_callback(KeloHalSaiEvent event, void* context) {
    Audio* audio = context;
    kelo_event_loop_set_custom_event(audio->event_loop, 1UL << event);
}

static void audio_holdoff_callback(void* context) {
    Audio* audio = context;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "holdoff fired");
    kelo_event_loop_timer_free(audio->play_holdoff);
    audio->play_holdoff = NULL;
    audio_load_queued_file(audio);
}

/* ---- messages ---- */

/* A file opened on a handle of its own: the file in play keeps the service's. */
static bool audio_can_open(Audio* audio, const char* path) {
    File* probe = storage_file_alloc(audio->storage);
    bool opened = storage_file_open(probe, path, FSAM_READ, FSOM_OPEN_EXISTING);
    storage_file_free(probe);
    if(!opened) kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file: %s", path);
    return opened;
}

static bool audio_handle_play_file(Audio* audio, const AudioMessage* message) {
    if(audio->enable_holders == 0) kelo_crash("Call audio_enable() before audio_play_file()");
    /* Only queued now: whether it can be played at all is known at once all the same. */
    if((audio->sai_running || audio->play_holdoff) && !audio_can_open(audio, message->file_name)) return false;
    /* Kept in the service's own string, because the caller is released, and its path may go,
       before a queued file is opened. */
    kelo_string_set_str(audio->queued_file, message->file_name);
    if(audio->sai_running) {
        audio_fade_out(audio);
        return true;
    }
    if(audio->play_holdoff) return true;
    return audio_load_queued_file(audio);
}

static void audio_save_volume(Audio* audio);

static void audio_handle_message(Audio* audio, const AudioMessage* message) {
    bool result = true;
    switch(message->type) {
    case AudioMessageTypePlayFile:
        result = audio_handle_play_file(audio, message);
        break;
    case AudioMessageTypeStop:
        audio_fade_out(audio);
        /* A stop during the hold-off has no sound to fade, but with the queue empty the timer then
           starts nothing. */
        kelo_string_reset(audio->queued_file);
        break;
    case AudioMessageTypeSetVolume: {
        /* Takes effect on samples read from now on; what already lies in the ring plays at the old
           volume. */
        audio->volume = message->set_volume;
        audio_save_volume(audio);
        AudioEvent event = {.type = AudioEventVolumeUpdate};
        kelo_pubsub_publish(audio->event_pubsub, &event);
        break;
    }
    case AudioMessageTypeGetVolume:
        kelo_check(message->get_volume);
        *message->get_volume = audio->volume;
        break;
    case AudioMessageTypeEnable:
        /* The amplifier is still on while a sound plays or a hold-off runs without holders: one
         * hold-off at a time, and none over a running sound. */
        if(audio->enable_holders++ == 0 && !audio->sai_running && !audio->play_holdoff) {
            kelo_hal_sai_enable_amplifier();
            audio->play_holdoff = kelo_event_loop_timer_alloc(audio->event_loop, audio_holdoff_callback,
                                                              KeloEventLoopTimerTypeOnce, audio);
            kelo_event_loop_timer_start(audio->play_holdoff, AUDIO_HOLDOFF_MS);
        }
        break;
    case AudioMessageTypeDisable:
        /* An unmatched disable crashes, as the unsigned count would wrap from 0 to a huge value. */
        kelo_check(audio->enable_holders > 0);
        audio->enable_holders--;
        audio_amplifier_off_when_idle(audio);
        break;
    default:
        kelo_crash("Invalid message type");
    }
    /* Answers are stored before the flag is set: once it is up, the sender may return and its
       variables are gone. */
    if(message->result) *message->result = result;
    if(message->lock) kelo_event_flag_set(message->lock, 1U);
}

static void audio_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Audio* audio = context;
    AudioMessage message;
    if(kelo_message_queue_get(audio->message_queue, &message, 0) == KeloStatusOk) {
        audio_handle_message(audio, &message);
    }
}

/* ---- volume file ---- */

/* A stored value outside 0..1 (edited by hand) is taken at the nearest end. */
static void audio_load_volume(Audio* audio) {
    const float default_volume = AUDIO_VOLUME_DEFAULT;
    float volume = default_volume;
    json_config_read_single_number(AUDIO_CONFIG_PATH, "volume", &volume, &default_volume);
    /* Written as a negation so that NaN also becomes 0. */
    if(!(volume >= 0.0f)) volume = 0.0f;
    if(volume > 1.0f) volume = 1.0f;
    audio->volume = roundf(volume * 100.0f) / 100.0f;
}

static void audio_save_volume(Audio* audio) {
    if(json_config_write_single_number(AUDIO_CONFIG_PATH, "volume", audio->volume) != JsonConfigStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save the volume");
    }
}

int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = malloc(sizeof(Audio));
    audio->event_loop = kelo_event_loop_alloc();
    audio->message_queue = kelo_message_queue_alloc(AUDIO_QUEUE_SIZE, sizeof(AudioMessage));
    audio->event_pubsub = kelo_pubsub_alloc();
    audio->queued_file = kelo_string_alloc();
    audio->storage = kelo_record_open(RECORD_STORAGE);
    audio->file = storage_file_alloc(audio->storage);
    audio_load_volume(audio);

    kelo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    kelo_hal_sai_set_callback(audio_sai_callback, audio);
    kelo_event_loop_set_custom_event_callback(audio->event_loop, audio_custom_event, audio);
    kelo_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, KeloEventLoopEventIn,
                                            audio_queue_callback, audio);
    /* Created last, so a caller that finds the record also finds the queue and the loaded volume. */
    kelo_record_create(RECORD_AUDIO, audio);
    kelo_event_loop_run(audio->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
