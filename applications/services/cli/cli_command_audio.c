/* "audio start <path>" and "audio stop": the sound plays on in the audio service. */
#include <stdio.h>

#include "audio.h"
#include "cli_commands.h"
#include "kelo_record.h"
#include "storage.h"

/* The storage check comes first, so a missing file is reported by name and the audio service is
   never opened for it. The storage record is closed before the early return, which leaves no
   record open on any path. */
static void cli_audio_start(const char* path) {
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool exists = storage_file_exists(storage, path);
    kelo_record_close(RECORD_STORAGE);
    if(!exists) {
        printf("File %s does not exist\r\n", path);
        return;
    }
    Audio* audio = kelo_record_open(RECORD_AUDIO);
    audio_enable(audio);
    if(!audio_play_file(audio, path)) printf("Failed to play file %s\r\n", path);
    audio_disable(audio);
    kelo_record_close(RECORD_AUDIO);
}

/* Taking the first word off args leaves the path as the whole remainder, so a path with spaces
   stays in one piece. */
void cli_command_audio(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* cmd = kelo_string_alloc();
    if(!args_read_string_and_trim(args, cmd)) {
        /* Nothing asked, nothing done. */
    } else if(kelo_string_equal_str(cmd, "start")) {
        /* An empty path ends the command without a message. */
        if(!kelo_string_empty(args)) cli_audio_start(kelo_string_get_cstr(args));
    } else if(kelo_string_equal_str(cmd, "stop")) {
        Audio* audio = kelo_record_open(RECORD_AUDIO);
        audio_stop(audio);
        kelo_record_close(RECORD_AUDIO);
    } else {
        printf("Invalid command %s\r\n", kelo_string_get_cstr(cmd));
        puts("Usage:\r");
        puts("audio start <path>\r");
        puts("audio stop\r");
    }
    kelo_string_free(cmd);
}
