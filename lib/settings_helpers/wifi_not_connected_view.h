/*
 * Wi-Fi not connected: the hint shown by settings screens that need Wi-Fi. The front view is an icon
 * and a short text; the back view adds a QR code of the help page on connecting the device to Wi-Fi.
 * Under the GUI lock; every function crashes on a NULL view or parent.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The help page on connecting the device to Wi-Fi, encoded in the back view's QR code. */
#define SETTINGS_WIFI_HELP_URL "https://support.vantrel.invalid/wifi"

typedef struct WifiNotConnectedView WifiNotConnectedView;

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent);
WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent);
/* Either view. */
void wifi_not_connected_view_free(WifiNotConnectedView* view);
Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view);

#ifdef __cplusplus
}
#endif
