/*
 * The account settings' views. LinkPinView: the lock, a spinner while the code is awaited, then the
 * code and the time left until it expires (the back view adds where to enter it). AccountInfoView:
 * the linked account's card, "Connected" and the e-mail. Front and back classes each fill their
 * parent. Under the GUI lock; a NULL view, parent or text crashes.
 */
#pragma once

#include <time.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the code is entered, shown under the code on the back display. */
#define ACCOUNT_SETTINGS_CLOUD_ADDRESS "link.vantrel.invalid"

typedef struct LinkPinView LinkPinView;
typedef struct AccountInfoView AccountInfoView;

/* GUI thread, GUI lock held: the countdown of the code shown reached zero. */
typedef void (*LinkPinViewCallback)(void* context);

LinkPinView* link_pin_view_front_alloc(Widget* parent);
LinkPinView* link_pin_view_back_alloc(Widget* parent);
void link_pin_view_free(LinkPinView* view);
/* With a PIN: the code and its countdown to valid_untill (hours only when not zero). Without (NULL):
 * the spinner, the countdown stopped. */
void link_pin_view_set_state(LinkPinView* view, const char* pin, time_t valid_untill);
/* Called once for each code shown, when its countdown reaches zero (the countdown itself repeats its
 * end every second, and calls it at once for a moment already past). */
void link_pin_view_set_callback(LinkPinView* view, LinkPinViewCallback callback, void* context);

AccountInfoView* account_info_view_front_alloc(Widget* parent);
AccountInfoView* account_info_view_back_alloc(Widget* parent);
void account_info_view_free(AccountInfoView* view);
void account_info_view_set_state(AccountInfoView* view, const char* email);

#ifdef __cplusplus
}
#endif
