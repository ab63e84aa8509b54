/*
 * Builds the two About texts in strings the caller owns. The general text is reset and then
 * appended to field by field, while the firmware text is filled in a single formatted print. The
 * device name alone goes through the doubling of "#"; the other values are inserted as they come.
 */
#include "about_text.h"

#include "kelo_check.h"

#define ABOUT_USB_MAC_SIZE 6U
/* The serial number is too long for one line of the front display. */
#define ABOUT_UID_BREAK_AFTER 9U

void about_text_cat_literal(KeloString* out, const char* text) {
    kelo_check(out && text);
    for(const char* c = text; *c; c++) {
        /* A single "#" would be read as markup, so "A#1" is appended as "A##1". */
        if(*c == '#') kelo_string_push_back(out, '#');
        kelo_string_push_back(out, *c);
    }
}

void about_text_format_uptime(KeloString* out, uint32_t seconds) {
    kelo_check(out);
    const unsigned long s = seconds;
    /* Days are not wrapped and the seconds left over are dropped: 93784 s gives 1 day, 26 % 24 = 2
       hours and 1563 % 60 = 3 minutes, so "1d 02h 03m". */
    kelo_string_printf(out, "%lud %02luh %02lum", s / 86400UL, s / 3600UL % 24UL, s / 60UL % 60UL);
}

void about_text_general(KeloString* out, const AboutGeneralInfo* info) {
    kelo_check(out && info && info->name && info->uid && info->usb_mac);
    kelo_string_reset(out);
    kelo_string_cat_str(out, "#888888 Name:# ");
    about_text_cat_literal(out, info->name);
    kelo_string_cat_str(out, "\n#888888 Serial number:#\n");
    for(size_t i = 0; i < info->uid_size; i++) {
        /* Breaks before the tenth byte: 12 bytes give 18 digits, then 6 on a second line, while 9
           bytes or fewer stay on one. */
        if(i == ABOUT_UID_BREAK_AFTER) kelo_string_push_back(out, '\n');
        kelo_string_cat_printf(out, "%02x", info->uid[i]);
    }
    kelo_string_cat_printf(out, "\n#888888 Hardware version:#\n%u.F%uB%uC%u\n", info->hw_version, info->hw_target,
                           info->hw_body, info->hw_connect);
    if(info->wifi_mac) kelo_string_cat_printf(out, "#888888 Mac address [Wi-Fi]:#\n%s\n", info->wifi_mac);
    if(info->ble_mac) kelo_string_cat_printf(out, "#888888 Mac address [BLE]:#\n%s\n", info->ble_mac);
    kelo_string_cat_str(out, "#888888 Mac address [USB]:#\n");
    for(size_t i = 0; i < ABOUT_USB_MAC_SIZE; i++) {
        /* The colon goes before each byte but the first, so six bytes make 17 characters with none
           at the end. */
        kelo_string_cat_printf(out, i ? ":%02x" : "%02x", info->usb_mac[i]);
    }
    kelo_string_cat_printf(out, "\n#888888 Front display:#\n%ux%u (LED)\n", (unsigned)info->front_width,
                           (unsigned)info->front_height);
    kelo_string_cat_printf(out, "#888888 Back display:#\n%ux%u (OLED)\n", (unsigned)info->back_width,
                           (unsigned)info->back_height);
}

void about_text_firmware(KeloString* out, const AboutFirmwareInfo* info) {
    kelo_check(out && info && info->version && info->branch && info->commit && info->api_version &&
               info->build_date);
    KeloString* uptime = kelo_string_alloc();
    about_text_format_uptime(uptime, info->uptime_seconds);
    kelo_string_printf(out,
                       "#888888 Version:# %s\n"
                       "#888888 Branch:#\n%s\n"
                       "#888888 Commit hash:#\n%s\n"
                       "#888888 API version:# %s\n"
                       "#888888 Build date:#\n%s\n"
                       "#888888 Uptime:# %s\n",
                       info->version, info->branch, info->commit, info->api_version, info->build_date,
                       kelo_string_get_cstr(uptime));
    kelo_string_free(uptime);
}
