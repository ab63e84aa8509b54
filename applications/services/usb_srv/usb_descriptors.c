/* The device's USB descriptors and its vendor requests (WebUSB URL, Microsoft OS 2.0 set). */
#include <string.h>

#include "kelo_hal_version.h"
#include "tusb.h"
#include "usb_network.h"

/* Our own identifiers of the network adapter. */
#define USB_NETWORK_VENDOR_ID 0x1209
#define USB_NETWORK_PRODUCT_ID 0x4e43

// Counted in UTF-16 units without the header, so the longest string descriptor is 2 * 32 + 2 = 66
// bytes.
#define USB_STRING_MAX 32
// The BOS descriptor announces this code and the next one to the host, and
// tud_vendor_control_xfer_cb switches on them, so the two must differ.
#define USB_VENDOR_REQUEST_WEBUSB 1
#define USB_VENDOR_REQUEST_MS_OS_20 2
// Microsoft OS 2.0 defines wIndex 7 as the request for the descriptor set.
#define USB_MS_OS_20_DESCRIPTOR_INDEX 7
// The sum of the parts: set header 10, configuration subset 8, function subset 8, compatible id 20
// and registry property 132.
#define USB_MS_OS_20_SET_LENGTH 178
// The sum of the descriptor lengths in USB_CONFIGURATION: 9 + 8 + 9 + 5 + 5 + 13 + 6 + 7 + 9 + 9 +
// 7 + 7 = 94. If it is set too high, the arrays are padded with zero bytes without a compile
// error.
#define USB_CONFIG_LENGTH 94
// BOS header 5, WebUSB capability 24, Microsoft OS 2.0 capability 28 and USB 2.0 extension 7.
#define USB_BOS_LENGTH 64

// bcdUSB must be at least 0x0201 for a host to ask for the BOS descriptor, which leads it to both
// vendor requests. The miscellaneous class with the IAD protocol tells the host to expect an
// interface association. String indexes 1 to 3 are answered by tud_descriptor_string_cb.
static const tusb_desc_device_t usb_device_descriptor = {
    .bLength = sizeof(tusb_desc_device_t),
    .bDescriptorType = TUSB_DESC_DEVICE,
    .bcdUSB = 0x0210,
    .bDeviceClass = TUSB_CLASS_MISC,
    .bDeviceSubClass = MISC_SUBCLASS_COMMON,
    .bDeviceProtocol = MISC_PROTOCOL_IAD,
    .bMaxPacketSize0 = CFG_TUD_ENDPOINT0_SIZE,
    .idVendor = USB_NETWORK_VENDOR_ID,
    .idProduct = USB_NETWORK_PRODUCT_ID,
    .bcdDevice = 0x0101,
    .iManufacturer = 1,
    .iProduct = 2,
    .iSerialNumber = 3,
    .bNumConfigurations = 1,
};

// Describes the device as it would be at the other speed. Version, class and control packet size
// repeat the device descriptor, so change them in both places.
static const tusb_desc_device_qualifier_t usb_qualifier_descriptor = {
    .bLength = sizeof(tusb_desc_device_qualifier_t),
    .bDescriptorType = TUSB_DESC_DEVICE_QUALIFIER,
    .bcdUSB = 0x0210,
    .bDeviceClass = TUSB_CLASS_MISC,
    .bDeviceSubClass = MISC_SUBCLASS_COMMON,
    .bDeviceProtocol = MISC_PROTOCOL_IAD,
    .bMaxPacketSize0 = CFG_TUD_ENDPOINT0_SIZE,
    .bNumConfigurations = 1,
    .bReserved = 0,
};

// clang-format off
#define USB_CONFIGURATION(bulk_size)                                                                          \
    /* configuration: 2 interfaces, value 1, bus-powered, 500 mA */                                          \
    9, TUSB_DESC_CONFIGURATION, U16_TO_U8S_LE(USB_CONFIG_LENGTH), 2, 1, 0, 0x80, 250,                         \
    /* interface association 0-1, CDC NCM */                                                                 \
    8, TUSB_DESC_INTERFACE_ASSOCIATION, 0, 2, TUSB_CLASS_CDC, CDC_COMM_SUBCLASS_NETWORK_CONTROL_MODEL, 0, 0,   \
    /* interface 0: NCM control, string 4 */                                                                 \
    9, TUSB_DESC_INTERFACE, 0, 0, 1, TUSB_CLASS_CDC, CDC_COMM_SUBCLASS_NETWORK_CONTROL_MODEL, 0, 4,            \
    5, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_HEADER, U16_TO_U8S_LE(0x0110),                                   \
    5, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_UNION, 0, 1,                                                     \
    /* Ethernet networking: MAC in string 5, no statistics, segments of 1514, no filters */                   \
    13, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_ETHERNET_NETWORKING, 5, 0, 0, 0, 0, U16_TO_U8S_LE(1514),        \
        U16_TO_U8S_LE(0), 0,                                                                                  \
    6, TUSB_DESC_CS_INTERFACE, CDC_FUNC_DESC_NCM, U16_TO_U8S_LE(0x0100), 0,                                   \
    7, TUSB_DESC_ENDPOINT, 0x81, TUSB_XFER_INTERRUPT, U16_TO_U8S_LE(64), 10,                                  \
    /* interface 1: NCM data, alternate 0 without endpoints, alternate 1 with the bulk pair */               \
    9, TUSB_DESC_INTERFACE, 1, 0, 0, TUSB_CLASS_CDC_DATA, 0, NCM_DATA_PROTOCOL_NETWORK_TRANSFER_BLOCK, 0,     \
    9, TUSB_DESC_INTERFACE, 1, 1, 2, TUSB_CLASS_CDC_DATA, 0, NCM_DATA_PROTOCOL_NETWORK_TRANSFER_BLOCK, 0,     \
    7, TUSB_DESC_ENDPOINT, 0x82, TUSB_XFER_BULK, U16_TO_U8S_LE(bulk_size), 0,                                 \
    7, TUSB_DESC_ENDPOINT, 0x02, TUSB_XFER_BULK, U16_TO_U8S_LE(bulk_size), 0

// The two speeds differ only in the bulk packet size: 64 is the full-speed maximum, and high speed
// requires 512.
static const uint8_t usb_configuration_full_speed[USB_CONFIG_LENGTH] = {USB_CONFIGURATION(64)};
static const uint8_t usb_configuration_high_speed[USB_CONFIG_LENGTH] = {USB_CONFIGURATION(512)};

// The 3 is the number of capabilities that follow and must change with them. The Microsoft entry
// repeats the set's length, so the host knows how much to request.
static const uint8_t usb_bos_descriptor[USB_BOS_LENGTH] = {
    TUD_BOS_DESCRIPTOR(USB_BOS_LENGTH, 3),
    TUD_BOS_WEBUSB_DESCRIPTOR(USB_VENDOR_REQUEST_WEBUSB, 1),
    TUD_BOS_MS_OS_20_DESCRIPTOR(USB_MS_OS_20_SET_LENGTH, USB_VENDOR_REQUEST_MS_OS_20),
    /* USB 2.0 extension, no link power management */
    7, TUSB_DESC_DEVICE_CAPABILITY, DEVICE_CAPABILITY_USB20_EXTENSION, 0, 0, 0, 0,
};

// Gives the little-endian byte pair of one UTF-16 unit, for characters that fit one byte.
#define UTF16(c) (c), 0
// Each subset length covers itself and all that follows it: 178 for the set, 168 for the
// configuration and 160 for the function. The property's 132 bytes are four 2-byte fields, the
// 42-byte name (20 characters and a zero), a 2-byte length and 80 bytes of data (38 characters and
// two zeros). Type 7 is a multi-string, hence the second zero. WINNCM selects the NCM driver of
// Windows.
static const uint8_t usb_ms_os_20_set[USB_MS_OS_20_SET_LENGTH] = {
    /* set header: Windows 8.1 and later */
    U16_TO_U8S_LE(10), U16_TO_U8S_LE(MS_OS_20_SET_HEADER_DESCRIPTOR), U32_TO_U8S_LE(0x06030000),
    U16_TO_U8S_LE(USB_MS_OS_20_SET_LENGTH),
    /* configuration subset */
    U16_TO_U8S_LE(8), U16_TO_U8S_LE(MS_OS_20_SUBSET_HEADER_CONFIGURATION), 0, 0,
    U16_TO_U8S_LE(USB_MS_OS_20_SET_LENGTH - 10),
    /* function subset for interface 0 */
    U16_TO_U8S_LE(8), U16_TO_U8S_LE(MS_OS_20_SUBSET_HEADER_FUNCTION), 0, 0,
    U16_TO_U8S_LE(USB_MS_OS_20_SET_LENGTH - 10 - 8),
    /* compatible id */
    U16_TO_U8S_LE(20), U16_TO_U8S_LE(MS_OS_20_FEATURE_COMPATBLE_ID), 'W', 'I', 'N', 'N', 'C', 'M', 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    /* registry property DeviceInterfaceGUIDs, a multi-string of one GUID */
    U16_TO_U8S_LE(132), U16_TO_U8S_LE(MS_OS_20_FEATURE_REG_PROPERTY), U16_TO_U8S_LE(7), U16_TO_U8S_LE(42),
    UTF16('D'), UTF16('e'), UTF16('v'), UTF16('i'), UTF16('c'), UTF16('e'), UTF16('I'), UTF16('n'), UTF16('t'),
    UTF16('e'), UTF16('r'), UTF16('f'), UTF16('a'), UTF16('c'), UTF16('e'), UTF16('G'), UTF16('U'), UTF16('I'),
    UTF16('D'), UTF16('s'), UTF16(0),
    U16_TO_U8S_LE(80),
    UTF16('{'), UTF16('1'), UTF16('2'), UTF16('3'), UTF16('4'), UTF16('5'), UTF16('6'), UTF16('7'), UTF16('8'),
    UTF16('-'), UTF16('0'), UTF16('D'), UTF16('0'), UTF16('8'), UTF16('-'), UTF16('4'), UTF16('3'), UTF16('F'),
    UTF16('D'), UTF16('-'), UTF16('8'), UTF16('B'), UTF16('3'), UTF16('E'), UTF16('-'), UTF16('1'), UTF16('2'),
    UTF16('7'), UTF16('C'), UTF16('A'), UTF16('8'), UTF16('A'), UTF16('F'), UTF16('F'), UTF16('F'), UTF16('9'),
    UTF16('D'), UTF16('}'), UTF16(0), UTF16(0),
};
// clang-format on

_Static_assert(sizeof(usb_device_descriptor) == 18, "device descriptor");

// TinyUSB reads the descriptor after the callback has returned, so the callbacks here hand out
// static storage, not a local.
uint8_t const* tud_descriptor_device_cb(void) {
    return (uint8_t const*)&usb_device_descriptor;
}

uint8_t const* tud_descriptor_device_qualifier_cb(void) {
    return (uint8_t const*)&usb_qualifier_descriptor;
}

// The index is ignored because the device descriptor declares a single configuration.
uint8_t const* tud_descriptor_configuration_cb(uint8_t index) {
    (void)index;
    return tud_speed_get() == TUSB_SPEED_HIGH ? usb_configuration_high_speed : usb_configuration_full_speed;
}

// The choice is the reverse of tud_descriptor_configuration_cb: a device running at high speed
// reports the 64-byte bulk layout. A writable copy is needed because the type byte changes, and it
// is static so that it outlives the call.
uint8_t const* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    (void)index;
    static uint8_t other[USB_CONFIG_LENGTH];
    memcpy(other, tud_speed_get() == TUSB_SPEED_HIGH ? usb_configuration_full_speed : usb_configuration_high_speed,
           sizeof(other));
    // Byte 1 is the descriptor type, the only byte that differs from the ordinary configuration.
    other[1] = TUSB_DESC_OTHER_SPEED_CONFIG;
    return other;
}

uint8_t const* tud_descriptor_bos_cb(void) {
    return usb_bos_descriptor;
}

// Writes two digits per byte, high nibble first, so 0x0A 0xF3 becomes "0af3". The output needs 2 *
// count + 1 bytes; the returned length leaves out the terminator.
static size_t usb_hex(const uint8_t* bytes, size_t count, bool upper, char* out) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for(size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * count] = '\0';
    return 2 * count;
}

// Builds the answer in one static buffer, so each call overwrites the string of the previous one.
// An unknown index returns NULL, which makes TinyUSB stall the request.
uint16_t const* tud_descriptor_string_cb(uint8_t index, uint16_t langid) {
    (void)langid;
    static uint16_t descriptor[1 + USB_STRING_MAX];
    // Room for 12 bytes in hex and the terminator. The UID must not be longer than that; the MAC
    // needs only 6 bytes.
    char text[2 * 12 + 1];
    const char* string;
    switch(index) {
    case 0:
        // The low byte is the length, 2 for the header and 2 for one language code, and the high
        // byte is the type. 0x0409 is US English.
        descriptor[0] = (uint16_t)((TUSB_DESC_STRING << 8) | 4);
        descriptor[1] = 0x0409;
        return descriptor;
    case 1:
        string = "Vantrel";
        break;
    case 2:
        string = "DAVO Dav USB Ethernet";
        break;
    case 3:
        usb_hex(kelo_hal_version_uid(), kelo_hal_version_uid_size(), false, text);
        string = text;
        break;
    case 4:
        string = "Network Interface";
        break;
    case 5:
        // CDC defines this string as 12 upper-case hex digits. The host takes it as the address of
        // its own side of the link.
        usb_hex(usb_network_settings_get_mac_address(), 6, true, text);
        string = text;
        break;
    default:
        return NULL;
    }
    size_t length = strlen(string);
    if(length > USB_STRING_MAX) length = USB_STRING_MAX;
    // The cast to uint8_t prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9,
    // not 0xFFE9.
    for(size_t i = 0; i < length; i++) descriptor[1 + i] = (uint8_t)string[i];
    // The length is in bytes and includes the header, so 17 characters give 36.
    descriptor[0] = (uint16_t)((TUSB_DESC_STRING << 8) | (2 * length + 2));
    return descriptor;
}

// Writes a WebUSB URL descriptor and returns its length, or 0 with the output untouched when it
// does not fit. For "davodav" that is 3 + 7 + 6 = 16 bytes.
size_t usb_network_webusb_url(const char* hostname, uint8_t* out, size_t capacity) {
    static const char suffix[] = ".local";
    size_t name = strlen(hostname);
    size_t length = 3 + name + sizeof(suffix) - 1;
    // The length must fit the descriptor's first byte, which limits the hostname to 246
    // characters.
    if(length > 255 || length > capacity) return 0;
    out[0] = (uint8_t)length;
    out[1] = 3; /* WebUSB URL */
    out[2] = 0; /* http:// */
    memcpy(out + 3, hostname, name);
    memcpy(out + 3 + name, suffix, sizeof(suffix) - 1);
    return length;
}

bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, tusb_control_request_t const* request) {
    // TinyUSB calls this for each stage of a control transfer. The answer is queued at setup, and
    // the later stages need only consent.
    if(stage != CONTROL_STAGE_SETUP) return true;
    if(request->bmRequestType_bit.type != TUSB_REQ_TYPE_VENDOR) return false;
    switch(request->bRequest) {
    case USB_VENDOR_REQUEST_WEBUSB: {
        // Static because the transfer continues after this function returns. 255 bytes is the most
        // the length byte can express.
        static uint8_t url[255];
        size_t length = usb_network_webusb_url(usb_network_settings_get_hostname(), url, sizeof(url));
        // A length of 0 turns into false, which stalls the request.
        return length && tud_control_xfer(rhport, request, url, (uint16_t)length);
    }
    case USB_VENDOR_REQUEST_MS_OS_20:
        if(request->wIndex != USB_MS_OS_20_DESCRIPTOR_INDEX) return false;
        return tud_control_xfer(rhport, request, (void*)(uintptr_t)usb_ms_os_20_set, sizeof(usb_ms_os_20_set));
    default:
        return false;
    }
}
