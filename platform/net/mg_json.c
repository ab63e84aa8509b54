/* JSON getters over cJSON on text that need not be NUL-terminated. */
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "mg_net.h"

/* The item at path of the parsed document (*root: free it), or NULL. */
static const cJSON* mg_json_find(struct mg_str json, const char* path, cJSON** root) {
    *root = NULL;
    /* Callers hand *root to cJSON_Delete on every path, so it is cleared before this early return.
       A path has to begin with "$", which alone stands for the whole document. */
    if (!json.buf || !path || path[0] != '$') return NULL;
    *root = json_limit_parse(json.buf, json.len);
    const cJSON* item = *root;
    const char* at = path + 1;
    /* For "$.a[2].b" the steps are: member a of the root, its element 2, then that element's
       member b. A step that finds nothing leaves item NULL and ends the walk, so a missing value
       and a refused path both give NULL. */
    while (item && *at) {
        if (*at == '.') {
            const char* name = ++at;
            while (*at && *at != '.' && *at != '[') at++;
            size_t len = (size_t)(at - name);
            if (len == 0 || !cJSON_IsObject(item)) return NULL;
            const cJSON* found = NULL;
            for (const cJSON* child = item->child; child; child = child->next) {
                /* The name in the path has no terminator, so length and bytes are compared, with
                   case. The first of duplicate members wins. */
                if (child->string && strlen(child->string) == len && memcmp(child->string, name, len) == 0) {
                    found = child;
                    break;
                }
            }
            item = found;
        } else if (*at == '[') {
            at++;
            if (*at < '0' || *at > '9' || !cJSON_IsArray(item)) return NULL;
            long index = 0;
            while (*at >= '0' && *at <= '9') {
                index = index * 10 + (*at++ - '0');
                /* The cap stops index long before it could overflow or lose digits in the cast to
                   int. */
                if (index > 1000000) return NULL;
            }
            if (*at++ != ']') return NULL;
            item = cJSON_GetArrayItem(item, (int)index);
        } else {
            return NULL;
        }
    }
    return item;
}

bool mg_json_get_bool(struct mg_str json, const char* path, bool* out) {
    cJSON* root;
    const cJSON* item = mg_json_find(json, path, &root);
    /* cJSON's type tests answer false for NULL, so a failed look-up needs no test of its own. */
    bool ok = cJSON_IsBool(item);
    if (ok && out) *out = cJSON_IsTrue(item);
    cJSON_Delete(root);
    return ok;
}

bool mg_json_get_num(struct mg_str json, const char* path, double* out) {
    cJSON* root;
    const cJSON* item = mg_json_find(json, path, &root);
    bool ok = cJSON_IsNumber(item);
    if (ok && out) *out = item->valuedouble;
    cJSON_Delete(root);
    return ok;
}

char* mg_json_get_str(struct mg_str json, const char* path) {
    cJSON* root;
    const cJSON* item = mg_json_find(json, path, &root);
    char* copy = NULL;
    if (cJSON_IsString(item) && item->valuestring) {
        /* The string belongs to the tree deleted below, so the caller gets a copy to free. */
        size_t len = strlen(item->valuestring);
        copy = malloc(len + 1);
        memcpy(copy, item->valuestring, len + 1);
    }
    cJSON_Delete(root);
    return copy;
}

bool mg_json_exists(struct mg_str json, const char* path) {
    cJSON* root;
    /* A member whose value is JSON null counts as found. */
    bool found = mg_json_find(json, path, &root) != NULL;
    cJSON_Delete(root);
    return found;
}
