#include "json_limit.h"

#include <string.h>

/* The first index from i (which lies outside a string) that is outside every string and no quote:
 * the strings met on the way are skipped whole, escapes included. At least length when none. */
static size_t json_limit_outside_strings(const char* text, size_t length, size_t i) {
    while(i < length && text[i] == '"') {
        for(i++; i < length && text[i] != '"'; i++) {
            if(text[i] == '\\') i++;
        }
        i++;
    }
    return i;
}

bool json_limit_depth_ok(const char* text, size_t length, size_t max_depth) {
    if(text == NULL) return true;
    size_t depth = 0;
    for(size_t i = json_limit_outside_strings(text, length, 0); i < length;
        i = json_limit_outside_strings(text, length, i + 1)) {
        char ch = text[i];
        if(ch == '{' || ch == '[') {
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

/* The next number token from *pos: cJSON starts a number at a "-" or a digit outside a string and
 * takes the run of these characters, so in a document it parsed the tokens are its number items in
 * document order. */
static const char* json_limit_next_number(const char* text, size_t length, size_t* pos, size_t* size) {
    for(size_t i = json_limit_outside_strings(text, length, *pos); i < length;
        i = json_limit_outside_strings(text, length, i + 1)) {
        char ch = text[i];
        if(ch == '-' || (ch >= '0' && ch <= '9')) {
            size_t end = i;
            while(end < length && text[end] != '\0' && strchr("0123456789+-eE.", text[end])) end++;
            *size = end - i;
            *pos = end;
            return text + i;
        }
    }
    return NULL;
}

static bool json_limit_keep_numbers(cJSON* item, const char* text, size_t length, size_t* pos) {
    for(; item; item = item->next) {
        if(cJSON_IsNumber(item)) {
            size_t size = 0;
            const char* number = json_limit_next_number(text, length, pos, &size);
            if(!number) return false;
            item->valuestring = cJSON_malloc(size + 1);
            if(!item->valuestring) return false;
            memcpy(item->valuestring, number, size);
            item->valuestring[size] = '\0';
        } else if(item->child && !json_limit_keep_numbers(item->child, text, length, pos)) {
            return false;
        }
    }
    return true;
}

cJSON* json_limit_parse_keeping_numbers(const char* text, size_t length) {
    cJSON* root = json_limit_parse(text, length);
    size_t pos = 0;
    if(root && !json_limit_keep_numbers(root, text, length, &pos)) {
        cJSON_Delete(root);
        return NULL;
    }
    return root;
}

bool json_limit_get_int64(const cJSON* item, int64_t* out) {
    if(!cJSON_IsNumber(item) || !item->valuestring) return false;
    const char* digits = item->valuestring;
    const bool is_negative = *digits == '-';
    if(is_negative) digits++;
    if(*digits == '\0') return false;
    /* Gathered negative: the range has one more value below zero than above. */
    int64_t value = 0;
    for(const char* c = digits; *c; c++) {
        if(*c < '0' || *c > '9') return false;
        const int digit = *c - '0';
        if(value < (INT64_MIN + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if(!is_negative) {
        if(value == INT64_MIN) return false;
        value = -value;
    }
    *out = value;
    return true;
}
