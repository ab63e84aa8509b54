/*
 * The USB network link: the device as a CDC-NCM network adapter of the computer on its USB port, with
 * the interface "EX" at a fixed address, a DHCP server for three clients, the mDNS announcement of the
 * HTTP service, an iperf server and WebUSB / Microsoft OS 2.0 descriptors.
 *
 * Record "usb_network" (created by usb_network_init, which the USB service "USBSrv" runs).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
#define USB_NETWORK_LEASE_COUNT 3
#define USB_NETWORK_LEASE_SECONDS 86400u
#define USB_NETWORK_HOSTNAME_MAX 63 /* one DNS label */

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_MAX + 1];
    UsbNetworkAddress address;
} UsbNetworkSettings;

typedef struct UsbNetwork UsbNetwork;

/* Loads the settings, waits for record "network", queues the interface set-up on the IP stack's
 * thread and creates record "usb_network". */
void usb_network_init(void);

/* True when the 4-byte address is one of the three lease addresses (leased out or not). */
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t addr[4]);

const char* usb_network_settings_get_hostname(void);
/* The 6-byte USB MAC (the computer's side of the link; the interface "EX" inverts bit 0 of the last
 * byte). */
const uint8_t* usb_network_settings_get_mac_address(void);
UsbNetworkAddress usb_network_settings_get_address(void);

/* Frames the link output refused (not mounted, suspended, no room in the device stack). */
uint32_t usb_network_get_send_refused(UsbNetwork* usb_network);

/* ---- parts with no state, for the service and its tests ---- */

void usb_network_settings_defaults(UsbNetworkSettings* settings);
/* The file's bytes (data NULL: no file; read_ok false: the read came short) over the defaults, with the
 * log lines of a settings load. */
void usb_network_settings_apply(UsbNetworkSettings* settings, const char* data, size_t size, bool read_ok);
/* The lease addresses for the device's address: the host addresses of its subnet after it, wrapping,
 * never the device's own. */
void usb_network_leases_compute(const UsbNetworkAddress* address, UsbNetworkIp leases[USB_NETWORK_LEASE_COUNT]);

/* The WebUSB URL descriptor for the host name: its length (0 when it does not fit). */
size_t usb_network_webusb_url(const char* hostname, uint8_t* out, size_t capacity);

#ifdef __cplusplus
}
#endif
