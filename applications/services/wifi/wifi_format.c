/* Texts of WifiInfo's addresses and the DHCP host-name option. */
#include <stdio.h>
#include <string.h>

#include "kelo_check.h"
#include "wifi_i.h"

/* Turns raw address bytes into text and a device's host name into a form fit for DHCP. Output goes
   to the caller's buffer and is cut to its size. The functions share no state, and a NULL pointer
   is stopped by a check. */
void wifi_format_bssid(const uint8_t bssid[6], char* out, size_t size) {
    kelo_check(bssid);
    kelo_check(out);
    snprintf(out, size, "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
             bssid[5]);
}

void wifi_format_ipv4(const WifiIpv4* address, char* out, size_t size) {
    kelo_check(address);
    kelo_check(out);
    const uint8_t* b = address->bytes;
    snprintf(out, size, "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
}

void wifi_format_ipv6(const WifiIpv6* address, char* out, size_t size) {
    kelo_check(address);
    kelo_check(out);
    kelo_check(size > 0);
    uint16_t words[8];
    for(size_t i = 0; i < 8; i++) words[i] = (uint16_t)((address->bytes[2 * i] << 8) | address->bytes[2 * i + 1]);
    /* The first longest run of two or more zero words. */
    size_t run_start = 8, run_length = 0;
    for(size_t i = 0; i < 8;) {
        if(words[i] != 0) {
            i++;
            continue;
        }
        size_t j = i;
        while(j < 8 && words[j] == 0) j++;
        /* The strict comparison lets the first of equally long runs win: 2001:db8:0:0:1:0:0:1
           becomes "2001:db8::1:0:0:1". A lone zero word is not shortened, and run_start stays 8
           when no run qualifies. */
        if(j - i >= 2 && j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    size_t used = 0;
    out[0] = '\0';
#define WIFI_IPV6_APPEND(...)                                                     \
    do {                                                                          \
        int n = snprintf(out + used, used < size ? size - used : 0, __VA_ARGS__); \
        if(n > 0) used += (size_t)n;                                              \
    } while(0)
    bool first_of_part = true;
    for(size_t i = 0; i < 8; i++) {
        if(i == run_start) {
            WIFI_IPV6_APPEND("::");
            /* The loop's own increment adds the last step past the run. The next word then goes
               without a colon, because "::" already separates it. */
            i += run_length - 1;
            first_of_part = true;
            continue;
        }
        if(first_of_part) {
            WIFI_IPV6_APPEND("%hx", words[i]);
            first_of_part = false;
        } else {
            WIFI_IPV6_APPEND(":%hx", words[i]);
        }
    }
#undef WIFI_IPV6_APPEND
}

void wifi_host_name_option(const char* host_name, char* out, size_t size) {
    kelo_check(host_name);
    kelo_check(out);
    kelo_check(size > 0);
    /* 63 is the longest label DNS allows; a smaller buffer lowers the limit, with one byte kept
       for the terminator. */
    size_t limit = size - 1 < 63 ? size - 1 : 63;
    size_t i = 0;
    for(; host_name[i] && i < limit; i++) {
        char c = host_name[i];
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        /* Replaced one for one, so a space becomes a hyphen and the length is unchanged. */
        out[i] = kept ? c : '-';
    }
    out[i] = '\0';
}
