/*
 * The account settings' model over the MQTT service: the link state, the linked account's e-mail, and
 * the link code asked of the cloud with a limit on the wait for it. The callback hears of each MQTT
 * event and of the limit's end on the thread that saw it (MQTT service or timer thread), under the
 * model's lock: it must only hand the event on, without waiting for long, and never call the model.
 *
 * Application thread only, unless noted. A NULL model or string is a broken contract.
 */
#pragma once

#include <stdbool.h>
#include <time.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a link code request may wait for its code. */
#define ACCOUNT_MODEL_LINK_TIMEOUT_MS 3000U

typedef enum {
    AccountModelStateNotConnected = 0,
    AccountModelStateConnectedNotLinked = 1,
    AccountModelStateConnectedLinked = 2,
} AccountModelState;

typedef enum {
    AccountModelEventStateChange = 0,
    AccountModelEventPinGot = 1,
    AccountModelEventPinTimeout = 2,
    AccountModelEventLinkDone = 3,
    AccountModelEventUnlinked = 4,
} AccountModelEvent;

/* pin (the publisher's text: copy it) and valid_untill are set for PinGot only: NULL and 0 otherwise. */
typedef void (*AccountModelEventCallback)(AccountModelEvent event, const char* pin, time_t valid_untill,
                                          void* context);

typedef struct AccountModel AccountModel;

/* Opens "mqtt" and listens to its events. */
AccountModel* account_model_alloc(void);
void account_model_free(AccountModel* model);

/* NULL removes the callback; once removed it is not running and will not run. */
void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context);

AccountModelState account_model_get_state(AccountModel* model);
bool account_model_is_linked(AccountModel* model);
/* The linked account's e-mail (empty when not linked). */
void account_model_get_email(AccountModel* model, KeloString* email);

/* Starts the limit on the wait (its end reports PinTimeout), then asks the cloud for a code. */
void account_model_request_link_pin(AccountModel* model);
void account_model_unlink(AccountModel* model);

#ifdef __cplusplus
}
#endif
