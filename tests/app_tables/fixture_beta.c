/*
 * A service, a hook and a command that each leave their own trace: a return value, a count or a
 * write.
 */
#include "fixture_beta.h"

int fixture_beta_hook_calls;

int32_t fixture_beta_srv(void* context) {
    (void)context;
    return 3;
}

void fixture_beta_hook(void) {
    fixture_beta_hook_calls++;
}

/* The context must point to a writable int. */
void fixture_beta_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)args;
    *(int*)context = 4;
}
