/*
 * Joins key parts and formats a value in the context's two scratch strings, then passes their text
 * to the callback; the next call with the same context overwrites both, so a callback copies what
 * it keeps.
 */
#include "property.h"

#include <stdarg.h>

#include "kelo_check.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...) {
    kelo_check(ctx);
    kelo_check(ctx->key);
    kelo_check(ctx->value);
    kelo_check(ctx->out);

    va_list args;
    va_start(args, nparts);
    kelo_string_reset(ctx->key);
    for(unsigned i = 0; i < nparts; i++) {
        const char* part = va_arg(args, const char*);
        kelo_check(part);
        if(i > 0) {
            kelo_string_push_back(ctx->key, ctx->sep);
        }
        kelo_string_cat_str(ctx->key, part);
    }
    if(fmt) {
        /* args now stands just past the last key part, so nparts must match the parts passed
           exactly. */
        kelo_string_vprintf(ctx->value, fmt, args);
    } else {
        const char* text = va_arg(args, const char*);
        kelo_check(text);
        kelo_string_set_str(ctx->value, text);
    }
    va_end(args);

    ctx->out(kelo_string_get_cstr(ctx->key), kelo_string_get_cstr(ctx->value), ctx->last, ctx->context);
}
