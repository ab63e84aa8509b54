/*
 * Collects the names of the sound files in three folders of the card, offers them in one selector
 * per button on the back display and plays the chosen one when that button is pressed. Input
 * arrives on the GUI thread, where the callback only sets event bits; the event loop then reads
 * the selector and starts the playback. The name arrays are filled before the selectors are made
 * from them and are released only after the list is gone.
 */
#include "sound_app.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "label.h"
#include "storage.h"
#include "var_item_list.h"

#define TAG "Sound"

#define SOUND_ROOT "/ext"
#define SOUND_EXTENSION ".snd"
#define SOUND_NO_DATA "No data"
#define SOUND_NAME_LENGTH 256U
/* Even a full 255 character name fits: 4 for the root, 12 for the longest folder, 1 for the slash,
   255, 4 for the extension and the terminator make 277. */
#define SOUND_PATH_LENGTH 320U

/* The values index the labels, the folders, the selectors and the name lists alike, so a new
   button needs an entry at the same place in both constant tables. */
typedef enum {
    SoundButtonStart = 0,
    SoundButtonBack = 1,
    SoundButtonOk = 2,
    SoundButtonCount = 3,
} SoundButtonNames;

/* One bit each, because the event callback receives a mask and tests the bits separately: a single
   call can carry several presses. */
typedef enum {
    SoundEventExit = 1U << 0,
    SoundEventPlayStart = 1U << 3,
    SoundEventPlayBack = 1U << 4,
    SoundEventPlayOk = 1U << 5,
} SoundEvent;

/* Owns the array and each string in it. All zero is a valid empty list, since realloc of a null
   pointer allocates afresh. */
typedef struct {
    char** names;
    uint32_t count;
} SoundNames;

typedef struct {
    KeloEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    Storage* storage;
    VarItemList* var_list;
    VarItem* selectors[SoundButtonCount];
    Label* footer_label;
    SoundNames button_sounds[SoundButtonCount];
} Sound;

static const char* const sound_button_labels[SoundButtonCount] = {"START", "BACK", "OK"};
/* Below SOUND_ROOT, with the separator the path needs. */
static const char* const sound_button_folders[SoundButtonCount] = {"/sound/START", "/sound/BACK", "/sound/OK"};

/* Appends a terminated copy of the first length characters, which need not end in a terminator
   themselves: "click.snd" with length 5 is stored as "click". Growing the array may move it, so a
   pointer to it taken earlier is no longer valid afterwards. */
static void sound_names_add(SoundNames* names, const char* name, size_t length) {
    char** grown = realloc(names->names, (names->count + 1U) * sizeof(char*));
    kelo_check(grown);
    names->names = grown;
    char* copy = malloc(length + 1U);
    kelo_check(copy);
    memcpy(copy, name, length);
    copy[length] = '\0';
    names->names[names->count++] = copy;
}

/* The folder's own files with ".snd" in their name, each without its extension; "No data" when there
 * are none or the folder cannot be read. */
static void sound_names_load(Sound* sound, SoundNames* names, const char* folder) {
    char path[SOUND_PATH_LENGTH];
    snprintf(path, sizeof(path), "%s%s", SOUND_ROOT, folder);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Filter %s", path);
    File* dir = storage_file_alloc(sound->storage);
    if(storage_dir_open(dir, path)) {
        char name[SOUND_NAME_LENGTH];
        FileInfo info;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            if(file_info_is_dir(&info) || !strstr(name, SOUND_EXTENSION)) continue;
            /* The name contains ".snd", so there is at least one dot and the result is not null.
               Cutting at the last dot keeps earlier ones: "a.b.snd" becomes "a.b". */
            const char* dot = strrchr(name, '.');
            kelo_log_print_format(KeloLogLevelDebug, TAG, "Add sound: %s", name);
            sound_names_add(names, name, (size_t)(dot - name));
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    /* The placeholder keeps the count at one or more, so the selector has something to show and
       index 0 exists for sound_play. */
    if(names->count == 0) sound_names_add(names, SOUND_NO_DATA, strlen(SOUND_NO_DATA));
}

/* The strings go before the array that points to them. The list is then reset to empty, so it
   could be filled or freed again. */
static void sound_names_free(SoundNames* names) {
    for(uint32_t i = 0; i < names->count; i++) free(names->names[i]);
    free(names->names);
    *names = (SoundNames){0};
}

/* Takes the GUI lock itself, so it must not be called from the input callback, which already holds
   it. The lock covers only the reading of the choice, not the playback. */
static void sound_play(Sound* sound, SoundButtonNames button) {
    gui_lock(sound->gui);
    int32_t choice = var_item_get_value(sound->selectors[button]);
    gui_unlock(sound->gui);
    const SoundNames* names = &sound->button_sounds[button];
    kelo_check(choice >= 0 && (uint32_t)choice < names->count);
    const char* name = names->names[choice];
    /* The placeholder stands for an empty folder, so there is no file to play. */
    if(strncmp(name, SOUND_NO_DATA, strlen(SOUND_NO_DATA)) == 0) return;
    char path[SOUND_PATH_LENGTH];
    /* Puts back the extension that loading cut off: "click" for START becomes
       "/ext/sound/START/click.snd". */
    snprintf(path, sizeof(path), "%s%s/%s%s", SOUND_ROOT, sound_button_folders[button], name, SOUND_EXTENSION);
    if(!audio_play_file(sound->audio, path)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Cannot play %s", path);
    }
}

static void sound_custom_event_callback(uint32_t events, void* context) {
    Sound* sound = context;
    /* Exit comes first and drops play requests that arrived in the same mask. */
    if(events & SoundEventExit) {
        kelo_event_loop_stop(sound->event_loop);
        return;
    }
    if(events & SoundEventPlayStart) sound_play(sound, SoundButtonStart);
    if(events & SoundEventPlayBack) sound_play(sound, SoundButtonBack);
    if(events & SoundEventPlayOk) sound_play(sound, SoundButtonOk);
}

/* GUI thread, lock held. Every event ends here, so the list's own keys only move and choose. */
static bool sound_input_callback(const InputEvent* event, void* context) {
    Sound* sound = context;
    uint32_t events = 0;
    if(event->type == InputTypePress) {
        if(event->key == InputKeyStart) events = SoundEventPlayStart;
        if(event->key == InputKeyBack) events = SoundEventPlayBack;
        if(event->key == InputKeyOk) events = SoundEventPlayOk;
    } else if(event->type == InputTypeLong && event->key == InputKeyBack) {
        events = SoundEventExit;
    }
    /* Only a request is left here. Opening and playing a file is work for the event loop, outside
       the GUI lock. */
    if(events) kelo_event_loop_set_custom_event(sound->event_loop, events);
    return true;
}

static Sound* sound_alloc(void) {
    Sound* sound = calloc(1, sizeof(Sound));
    kelo_check(sound);
    sound->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_set_custom_event_callback(sound->event_loop, sound_custom_event_callback, sound);
    sound->audio = kelo_record_open(RECORD_AUDIO);
    sound->gui = kelo_record_open(RECORD_GUI);
    sound->storage = kelo_record_open(RECORD_STORAGE);
    audio_enable(sound->audio);
    /* The folders are read before the GUI lock is taken, so slow card access does not hold up
       drawing. */
    for(uint32_t button = 0; button < SoundButtonCount; button++) {
        sound_names_load(sound, &sound->button_sounds[button], sound_button_folders[button]);
    }

    gui_lock(sound->gui);
    GuiLayer* main_layer = gui_get_layer(sound->gui, GuiLayerIdMain);
    Widget* back_root = gui_layer_get_root_widget(main_layer, GuiDisplayIdBack);
    sound->var_list = var_item_list_alloc(back_root);
    for(uint32_t button = 0; button < SoundButtonCount; button++) {
        const SoundNames* names = &sound->button_sounds[button];
        /* The array is handed over complete; adding a name later could move it while the list
           still refers to it. */
        sound->selectors[button] = var_item_list_add_selector(sound->var_list, sound_button_labels[button], NULL,
                                                              (const char**)names->names, names->count, NULL, NULL);
    }
    sound->footer_label = label_alloc(back_root);
    widget_set_size_content(label_get_base(sound->footer_label));
    widget_set_align(label_get_base(sound->footer_label), AlignBottomRight);
    label_set_text(sound->footer_label, "Hold 'Back' to exit");
    /* Added last and under the same lock, so no input is handled before the selectors exist. */
    gui_layer_add_input_callback(main_layer, sound_input_callback, sound);
    gui_unlock(sound->gui);
    return sound;
}

/* Takes things down in the order of their use: the input callback first, as it posts to the event
   loop, then the widgets, the names behind the selectors, the records and last the loop itself. */
static void sound_free(Sound* sound) {
    gui_lock(sound->gui);
    gui_layer_remove_input_callback(gui_get_layer(sound->gui, GuiLayerIdMain), sound_input_callback);
    var_item_list_free(sound->var_list);
    label_free(sound->footer_label);
    gui_unlock(sound->gui);
    for(uint32_t button = 0; button < SoundButtonCount; button++) sound_names_free(&sound->button_sounds[button]);
    audio_disable(sound->audio);
    kelo_record_close(RECORD_STORAGE);
    kelo_record_close(RECORD_GUI);
    kelo_record_close(RECORD_AUDIO);
    kelo_event_loop_free(sound->event_loop);
    free(sound);
}

int32_t sound_app(void* arg) {
    (void)arg;
    Sound* sound = sound_alloc();
    kelo_event_loop_run(sound->event_loop);
    sound_free(sound);
    return 0;
}
