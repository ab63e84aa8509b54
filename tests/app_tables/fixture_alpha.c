/*
 * Two entry points that ignore their context and are told apart by their return values.
 */
#include "fixture_alpha.h"

int32_t fixture_alpha_srv(void* context) {
    (void)context;
    return 1;
}

int32_t fixture_alpha_app(void* context) {
    (void)context;
    return 2;
}
