#include "json_limit.h"

bool json_limit_depth_ok(const char* text, size_t length, size_t max_depth) {
    if(text == NULL) return true;
    size_t depth = 0;
    bool in_string = false;
    for(size_t i = 0; i < length; i++) {
        char ch = text[i];
        if(in_string) {
            if(ch == '\\') {
                i++;
            } else if(ch == '"') {
                in_string = false;
            }
        } else if(ch == '"') {
            in_string = true;
        } else if(ch == '{' || ch == '[') {
            if(++depth > max_depth) return false;
        } else if((ch == '}' || ch == ']') && depth > 0) {
            depth--;
        }
    }
    return true;
}

cJSON* json_limit_parse(const char* text, size_t length) {
    if(text == NULL || !json_limit_depth_ok(text, length, JSON_LIMIT_MAX_DEPTH)) return NULL;
    return cJSON_ParseWithLength(text, length);
}
