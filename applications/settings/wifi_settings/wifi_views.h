/*
 * The Wi-Fi settings' own views: the state (connected or offline and the network's name) and the IP
 * address, each in a front and a back form. Under the GUI lock; a NULL view, parent or text crashes.
 */
#pragma once

#include <stdbool.h>

#include <widget.h>

typedef struct WifiStateView WifiStateView;
typedef struct WifiInfoView WifiInfoView;

WifiStateView* wifi_state_view_front_alloc(Widget* parent);
WifiStateView* wifi_state_view_back_alloc(Widget* parent);
void wifi_state_view_free(WifiStateView* view);
/* "Connected" or "Offline" with its image; a NULL ssid keeps the name shown. */
void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* ssid);

WifiInfoView* wifi_info_view_front_alloc(Widget* parent);
WifiInfoView* wifi_info_view_back_alloc(Widget* parent);
void wifi_info_view_free(WifiInfoView* view);
/* The address when connected, "none" otherwise. */
void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address);
