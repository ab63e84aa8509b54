/*
 * Turns button events into calls on the audio service. A pubsub callback filters the events into a
 * queue, and one endless thread takes them out, plays the sound or steps the volume, and logs the
 * outcome. The thread logs the starting volume before it subscribes, so a press made before that
 * line is not seen.
 */
#include "audio_volume_fixture.h"

#include <stdint.h>

#include "audio.h"
#include "input.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_thread.h"

#define TAG "VolumeFixture"

#define AUDIO_VOLUME_FIXTURE_STEP 0.25f
#define AUDIO_VOLUME_FIXTURE_SOUND "/ext/shared/sounds/volume_change.snd"

/* Runs in the input thread: the audio calls that wait are made on the fixture's own thread. */
static void audio_volume_fixture_input(const void* message, void* context) {
    const InputEvent* event = message;
    bool wanted = (event->type == InputTypeLong && (event->key == InputKeyOk || event->key == InputKeyBack)) ||
                  (event->type == InputTypeShort && event->key == InputKeyStart);
    /* With a timeout of 0 the input thread does not wait: a press that finds four events still
       queued is dropped. */
    if(wanted) kelo_message_queue_put(context, event, 0);
}

static int32_t audio_volume_fixture_thread(void* context) {
    (void)context;
    Audio* audio = kelo_record_open(RECORD_AUDIO);
    float volume = audio_get_volume(audio);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Volume: %.2f", (double)volume);
    KeloMessageQueue* queue = kelo_message_queue_alloc(4, sizeof(InputEvent));
    kelo_pubsub_subscribe(kelo_record_open(RECORD_INPUT_EVENTS), audio_volume_fixture_input, queue);
    for(;;) {
        InputEvent event;
        kelo_check(kelo_message_queue_get(queue, &event, KeloWaitForever) == KeloStatusOk);
        if(event.key == InputKeyStart) {
            /* The amplifier stays on until the sound has ended, then goes off again. */
            audio_enable(audio);
            bool played = audio_play_file(audio, AUDIO_VOLUME_FIXTURE_SOUND);
            audio_disable(audio);
            kelo_log_print_format(KeloLogLevelInfo, TAG, "%s: %s", played ? "Played" : "Not played",
                                  AUDIO_VOLUME_FIXTURE_SOUND);
            continue;
        }
        /* The filter lets through only long OK and long Back besides Start, so whatever is not OK
           steps down. At 1.00 an OK gives 1.25, which is cut back to 1.00 because audio_set_volume
           halts on values outside 0..1. */
        volume = audio_get_volume(audio) +
                 (event.key == InputKeyOk ? AUDIO_VOLUME_FIXTURE_STEP : -AUDIO_VOLUME_FIXTURE_STEP);
        if(volume < 0.0f) volume = 0.0f;
        if(volume > 1.0f) volume = 1.0f;
        audio_set_volume(audio, volume);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Volume set: %.2f", (double)audio_get_volume(audio));
    }
}

void audio_volume_fixture_startup(void) {
    KeloThread* thread = kelo_thread_alloc_ex("VolumeFixture", 1024, audio_volume_fixture_thread, NULL);
    kelo_thread_start(thread);
}
