/*
 * Judges client paths purely as text, without touching the file system. A path is cut at each "/"
 * and every piece goes through one component test; the storage rule adds the "/ext" prefix, the
 * app name rule a narrower alphabet.
 */
#include "api_path.h"

#include <string.h>

#define STORAGE_ROOT "/ext"

static bool component_is_sound(const char* start, size_t len) {
    if(len == 0) return false;
    if(len == 1 && start[0] == '.') return false;
    if(len == 2 && start[0] == '.' && start[1] == '.') return false;
    for(size_t i = 0; i < len; i++) {
        /* Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
           signed and fail as control characters. */
        unsigned char ch = (unsigned char)start[i];
        if(ch < 0x20 || ch == 0x7f || ch == '\\' || ch == ':') return false;
    }
    return true;
}

bool api_path_relative_is_sound(const char* path) {
    const char* start = path;
    for(;;) {
        const char* slash = strchr(start, '/');
        size_t len = slash ? (size_t)(slash - start) : strlen(start);
        if(!component_is_sound(start, len)) return false;
        if(!slash) return true;
        start = slash + 1;
    }
}

bool api_path_storage_normalize(char* path) {
    size_t len = strlen(path);
    if(len > 0 && path[len - 1] == '/') path[len - 1] = '\0';
    if(api_path_is_storage_root(path)) return true;
    const size_t root_len = strlen(STORAGE_ROOT);
    /* The slash is part of the comparison, so "/extra" fails here; "/ext//" has become "/ext/" and
       fails below on its empty component. */
    if(strncmp(path, STORAGE_ROOT "/", root_len + 1) != 0) return false;
    return api_path_relative_is_sound(path + root_len + 1);
}

bool api_path_is_storage_root(const char* path) {
    return strcmp(path, STORAGE_ROOT) == 0;
}

bool api_path_app_name_is_valid(const char* name) {
    if(!component_is_sound(name, strlen(name))) return false;
    for(const char* p = name; *p; p++) {
        char ch = *p;
        bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '.' || ch == '_' || ch == '-';
        if(!allowed) return false;
    }
    return true;
}
