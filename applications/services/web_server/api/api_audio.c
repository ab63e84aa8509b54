/* The "audio" module: volume and playback. */
#include "api_audio.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "api_module.h"
#include "api_path.h"
#include "audio.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "web_server.h"

/* Query buffers, terminator included. */
#define API_AUDIO_VOLUME_VAR_SIZE 5
#define API_AUDIO_SILENT_VAR_SIZE 8
#define API_AUDIO_NAME_VAR_SIZE 32
#define API_AUDIO_PATH_VAR_SIZE 32

static void api_audio_reply_bad_request(struct mg_connection* c) {
    api_module_reply_error(c, 400, "Bad Request");
}

/* Plays one file with an enable held around it; true when playback started. */
static bool api_audio_play(const char* path) {
    Audio* audio = kelo_record_open(RECORD_AUDIO);
    audio_enable(audio);
    bool started = audio_play_file(audio, path);
    /* Runs whether or not playback started, so the enable above is always paired. */
    audio_disable(audio);
    kelo_record_close(RECORD_AUDIO);
    return started;
}

static bool api_audio_volume_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)context;
    /* Only the exact route is taken; with anything left after "volume" the request is declined. */
    if(!kelo_string_empty(rest)) return false;
    if(method == HttpMethodGet) {
        Audio* audio = kelo_record_open(RECORD_AUDIO);
        float volume = audio_get_volume(audio);
        kelo_record_close(RECORD_AUDIO);
        /* The service works with a fraction and the API with whole percent. Rounding to the
           nearest keeps a product such as 28.9999 from printing as 28. */
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"volume\":%lu}\n", (unsigned long)lroundf(volume * 100.0f));
        return true;
    }

    char text[API_AUDIO_VOLUME_VAR_SIZE];
    unsigned volume = 0;
    /* The buffer holds at most four characters, enough for "100". A text like "-1" converts to a
       huge unsigned number and fails the upper bound, so the value set below lies between 0.0 and
       1.0. */
    if(!api_module_query_var(hm, "volume", text, sizeof(text)) || sscanf(text, "%u", &volume) != 1 ||
       volume > 100) {
        api_audio_reply_bad_request(c);
        return true;
    }
    char silent_text[API_AUDIO_SILENT_VAR_SIZE];
    bool silent = false;
    /* The variable is optional, and without it the sound plays. It is checked before the volume is
       touched, so a request refused for a bad "silent" changes nothing. */
    if(api_module_query_var(hm, "silent", silent_text, sizeof(silent_text))) {
        if(strcmp(silent_text, "1") == 0) {
            silent = true;
        } else if(strcmp(silent_text, "0") != 0) {
            api_audio_reply_bad_request(c);
            return true;
        }
    }
    Audio* audio = kelo_record_open(RECORD_AUDIO);
    audio_set_volume(audio, (float)volume / 100.0f);
    kelo_record_close(RECORD_AUDIO);
    /* Played after the new volume is set. The result is ignored on purpose of the reply: the
       volume has changed even if the sound could not start. */
    if(!silent) api_audio_play(API_AUDIO_VOLUME_SOUND);
    api_module_reply_ok(c);
    return true;
}

static bool api_audio_play_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* Stopping needs no query variables, so it comes before they are read and is not tied to an
       application name. */
    if(method == HttpMethodDelete) {
        Audio* audio = kelo_record_open(RECORD_AUDIO);
        audio_stop(audio);
        kelo_record_close(RECORD_AUDIO);
        api_module_reply_ok(c);
        return true;
    }
    /* Both come from the client: the file stays inside the application's own assets folder. */
    char name[API_AUDIO_NAME_VAR_SIZE];
    char path[API_AUDIO_PATH_VAR_SIZE];
    if(!api_module_query_var(hm, "application_name", name, sizeof(name)) ||
       !api_module_query_var(hm, "path", path, sizeof(path)) || !api_path_app_name_is_valid(name) ||
       !api_path_relative_is_sound(path)) {
        api_audio_reply_bad_request(c);
        return true;
    }
    /* Built on the heap at whatever length it needs, so no fixed buffer can cut the path. Name
       "clock" and path "beep.wav" end the file name with "/clock/beep.wav". */
    KeloString* file = kelo_string_alloc_printf(API_AUDIO_ASSETS_ROOT "/%s/%s", name, path);
    bool started = api_audio_play(kelo_string_get_cstr(file));
    kelo_string_free(file);
    if(started) {
        api_module_reply_ok(c);
    } else {
        /* A file that does not start playing gets the same 400 as a malformed name, so a client
           cannot tell the two apart from the reply. */
        api_audio_reply_bad_request(c);
    }
    return true;
}

/* Both handlers single out one method and treat the remaining one as POST, so a method added to a
   row here needs its own branch in the handler. */
static const HttpHandler api_audio_rows[] = {
    {.uri = "play",
     .method = HttpMethodPost | HttpMethodDelete,
     .type = HttpHandlerCustom,
     .on_request = api_audio_play_request},
    {.uri = "volume",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_audio_volume_request},
};

void* api_audio_alloc(void) {
    return api_module_alloc(api_audio_rows, sizeof(api_audio_rows) / sizeof(api_audio_rows[0]));
}
