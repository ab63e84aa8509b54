/*
 * Builds the JSON text of a storage listing in the caller's string, one entry per call, with each
 * name quoted and escaped so that a quote or control byte in it cannot break the object.
 */
#include "api_storage_list.h"

void api_storage_json_string_cat(KeloString* out, const char* text) {
    static const char hex[] = "0123456789abcdef";
    kelo_string_push_back(out, '"');
    for(const char* p = text; *p; p++) {
        /* Without the cast, bytes from 0x80 up would be negative where char is signed and would be
           escaped as control bytes. */
        unsigned char ch = (unsigned char)*p;
        switch(ch) {
        case '"':
            kelo_string_cat_str(out, "\\\"");
            break;
        case '\\':
            kelo_string_cat_str(out, "\\\\");
            break;
        case '\n':
            kelo_string_cat_str(out, "\\n");
            break;
        case '\r':
            kelo_string_cat_str(out, "\\r");
            break;
        case '\t':
            kelo_string_cat_str(out, "\\t");
            break;
        default:
            if(ch < 0x20 || ch == 0x7f) {
                kelo_string_cat_str(out, "\\u00");
                kelo_string_push_back(out, hex[ch >> 4]);
                kelo_string_push_back(out, hex[ch & 15]);
            } else {
                kelo_string_push_back(out, (char)ch);
            }
            break;
        }
    }
    kelo_string_push_back(out, '"');
}

void api_storage_list_entry_cat(KeloString* out, const char* name, bool is_dir, uint64_t size) {
    /* An empty out marks the first entry, so the caller must not put the opening bracket into it. */
    if(!kelo_string_empty(out)) kelo_string_push_back(out, ',');
    kelo_string_cat_str(out, is_dir ? "{\"type\":\"dir\",\"name\":" : "{\"type\":\"file\",\"name\":");
    api_storage_json_string_cat(out, name);
    if(is_dir) {
        kelo_string_push_back(out, '}');
    } else {
        kelo_string_cat_printf(out, ",\"size\":%llu}", (unsigned long long)size);
    }
}
