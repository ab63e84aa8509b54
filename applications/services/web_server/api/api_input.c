/* The "input" module: injected key presses. */
#include "api_input.h"

#include <string.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_record.h"

/* Room for the longest name, "settings", with its terminator. */
#define API_INPUT_KEY_VAR_SIZE 10

/* Order decides shortened names: "o" gives ok because it stands before off, and "s" never reaches
   settings, which needs at least "se". Inserting a key can change what existing short forms mean. */
const ApiInputKey api_input_keys[] = {
    {"up", InputKeyDown},
    {"down", InputKeyUp},
    {"ok", InputKeyOk},
    {"back", InputKeyBack},
    {"start", InputKeyStart},
    {"nolt", InputKeyNolt},
    {"custom", InputKeyCustom},
    {"off", InputKeyOff},
    {"apps", InputKeyApps},
    {"settings", InputKeySettings},
};
const size_t api_input_keys_count = sizeof(api_input_keys) / sizeof(api_input_keys[0]);

bool api_input_key_find(const char* text, InputKey* key) {
    kelo_check(text && key);
    size_t length = strlen(text);
    /* An empty text would be the prefix of every name. */
    if(length == 0) return false;
    for(size_t i = 0; i < api_input_keys_count; i++) {
        /* Compares only as many characters as the text has. A text longer than the name fails at
           the name's terminator, so "upx" does not match "up". */
        if(strncmp(api_input_keys[i].name, text, length) == 0) {
            *key = api_input_keys[i].key;
            return true;
        }
    }
    return false;
}

bool api_input_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                       void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char text[API_INPUT_KEY_VAR_SIZE];
    InputKey key;
    /* The key is set only when the lookup succeeds, so it must not be used before both tests have
       passed. */
    if(!api_module_query_var(hm, "key", text, sizeof(text)) || !api_input_key_find(text, &key)) {
        api_module_reply_error(c, 400, "Bad Request");
        return true;
    }
    Input* input = kelo_record_open(RECORD_INPUT);
    input_key_toggle(input, key);
    kelo_record_close(RECORD_INPUT);
    api_module_reply_ok(c);
    return true;
}
