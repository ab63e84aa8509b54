/* The "wifi" module: scan, connect, disconnect and status. */
#include "api_wifi.h"

#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "web_server.h"

/* Turns HTTP requests below "wifi" into calls on the Wi-Fi service and the results into JSON. The
   handlers listed in api_wifi_rows share one shape: they turn away leftover path, open the record
   through api_wifi_open, make their service call and close the record before they return. A
   service status travels through api_wifi_response to become an HTTP status and text, while enum
   values become names through the string tables, whose order must follow the enums. The connect
   body is checked in full before the service sees it. Nothing is kept between requests. */
#define TAG "HttpWiFi"

/* Index: WifiState. */
static const char* const wifi_state[] = {
    "unknown", "disconnected", "connected", "connecting", "disconnecting", "reconnecting",
};
/* Index: WifiSecurityMode; the last one cannot be asked for. */
static const char* const security_modes[] = {
    "Open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported",
};
/* Index: WifiIpManagement. */
static const char* const wifi_ip_method[] = {"static", "dhcp"};
/* Index: WifiIpType. */
static const char* const wifi_ip_type[] = {"ipv4", "ipv6"};

/* Works only on a real array. On a pointer, sizeof would give the pointer's size, which is why
   api_wifi_name takes the count as a parameter of its own. */
#define API_WIFI_COUNT(table) (sizeof(table) / sizeof((table)[0]))

/* A name of a table, or the fallback for an index the table does not have. */
static const char* api_wifi_name(const char* const* table, size_t count, unsigned index, const char* fallback) {
    /* The index is unsigned, so a negative value arrives as a huge one and takes the fallback too.
       With the six names of wifi_state, index 5 gives "reconnecting" and index 6 the fallback. */
    return index < count ? table[index] : fallback;
}

/* Index: WifiStatus. */
static const ApiWifiResponse wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Command timed out"},
    {400, "Already connected"},
    {400, "Already disconnected"},
    {400, "Scan not possible when connected"},
    {400, "Access point not found"},
    {400, "Authentication failed"},
    {400, "DHCP error"},
};

/* The cast makes a negative status huge, so one comparison covers both ends of the table. The nine
   rows serve statuses 0 to 8; a status of 9 is logged and answered as the generic error. A new
   WifiStatus needs its row at the same position here. */
ApiWifiResponse api_wifi_response(WifiStatus status) {
    if((size_t)status < API_WIFI_COUNT(wifi_response_data)) return wifi_response_data[status];
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Unknown wifi status: %d, return generic error", (int)status);
    return wifi_response_data[WifiStatusError];
}

/* For success the table's text is not sent: the body comes from api_module_reply_ok. All other
   rows pass their own status and text on to the client. */
static void api_wifi_reply_status(struct mg_connection* c, WifiStatus status) {
    ApiWifiResponse response = api_wifi_response(status);
    if(response.status == 200) {
        api_module_reply_ok(c);
    } else {
        api_module_reply_error(c, response.status, response.text);
    }
}

/* The string member key of the object at prefix ("$." or "$.ip_config."), in a heap block (free
 * it); NULL with "Key %s is missing". */
static char* api_wifi_body_str(struct mg_str body, const char* prefix, const char* key, KeloString* error) {
    /* Prefix and key join into one JSON path: "$.ip_config." and "mask" give "$.ip_config.mask".
       The error names only the key, without the prefix. It is written only on failure, so a text
       set earlier survives a successful read. */
    KeloString* path = kelo_string_alloc_printf("%s%s", prefix, key);
    char* value = mg_json_get_str(body, kelo_string_get_cstr(path));
    kelo_string_free(path);
    if(!value) kelo_string_printf(error, "Key %s is missing", key);
    return value;
}

/* Dotted decimal, four parts of 0 to 255. */
static bool api_wifi_parse_ipv4(const char* text, WifiIpv4* out) {
    const char* at = text;
    for(int part = 0; part < 4; part++) {
        /* The first part has no dot before it; for the other three the dot is both checked and
           stepped over here. */
        if(part > 0 && *at++ != '.') return false;
        unsigned value = 0;
        int digits = 0;
        /* Reading up to four digits, not three, lets the check below see that a part is too long.
           The limit also keeps value at 9999 or less, so it cannot overflow. */
        while(*at >= '0' && *at <= '9' && digits < 4) {
            value = value * 10u + (unsigned)(*at++ - '0');
            digits++;
        }
        if(digits == 0 || digits > 3 || value > 255u) return false;
        out->bytes[part] = (uint8_t)value;
    }
    return *at == '\0';
}

/* Groups of one to four hex digits joined by ":", eight of them or fewer around one "::"; the last
 * two may be written as a dotted IPv4 address. */
static bool api_wifi_is_ipv6(const char* text) {
    /* The answer only picks the error text in api_wifi_body_ipv4; no IPv6 address is stored from
       it. Each round of the loop takes at least one digit or leaves, so it ends on any terminated
       string. */
    int groups = 0;
    bool compressed = false;
    const char* at = text;
    if(at[0] == ':' && at[1] == ':') {
        compressed = true;
        at += 2;
        if(*at == '\0') return true;
    }
    for(;;) {
        const char* start = at;
        while((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f') || (*at >= 'A' && *at <= 'F')) at++;
        size_t digits = (size_t)(at - start);
        /* The hex loop has already run over the first decimal part, so the IPv4 parse restarts at
           start. It demands the end of the string after four parts, hence nothing can follow the
           dotted tail. Its 32 bits count as two groups. */
        if(*at == '.') {
            WifiIpv4 tail;
            if(!api_wifi_parse_ipv4(start, &tail)) return false;
            groups += 2;
            break;
        }
        if(digits == 0 || digits > 4) return false;
        groups++;
        if(*at == '\0') break;
        if(*at++ != ':') return false;
        /* A second colon right after the first is the "::", allowed once: "1::2::3" fails here. It
           may also end the text, as in "fe80::", whereas a single colon at the end fails in the
           next round for want of digits. */
        if(*at == ':') {
            if(compressed) return false;
            compressed = true;
            at++;
            if(*at == '\0') break;
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

/* The member key of "ip_config" as an IPv4 address. */
static bool api_wifi_body_ipv4(struct mg_str body, const char* key, WifiIpv4* out, KeloString* error) {
    char* text = api_wifi_body_str(body, "$.ip_config.", key, error);
    if(!text) return false;
    bool parsed = api_wifi_parse_ipv4(text, out);
    if(!parsed) {
        if(api_wifi_is_ipv6(text)) {
            kelo_string_printf(error, "Address %s is not IPv4", text);
        } else {
            kelo_string_printf(error, "Unable to parse %s as a valid ip", text);
        }
    }
    /* Freed only now because both error texts quote it. */
    free(text);
    return parsed;
}

/* Members are checked in a fixed order and the first failure returns, so error describes one
   problem only. On false the outputs may be partly filled and must not be used. A body with
   "ssid":"Home", "password":"", "security":"Open" and an ip_config whose ip_method is "dhcp" is
   enough to pass. */
bool api_wifi_parse_connect_body(struct mg_str body, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 KeloString* error) {
    kelo_check(credentials && ip_config && error);
    memset(credentials, 0, sizeof(*credentials));
    memset(ip_config, 0, sizeof(*ip_config));

    char* ssid = api_wifi_body_str(body, "$.", "ssid", error);
    if(!ssid) return false;
    bool empty = ssid[0] == '\0';
    /* Copying one byte less than the field holds leaves its last byte at the zero from memset, so
       the string stays terminated. The passphrase below relies on the same. */
    strncpy(credentials->ssid, ssid, sizeof(credentials->ssid) - 1);
    free(ssid);
    if(empty) {
        kelo_string_printf(error, "%s must not be empty", "ssid");
        return false;
    }

    /* An empty password is accepted but an absent one is not: a client joining an open network
       still has to send the member. */
    char* password = api_wifi_body_str(body, "$.", "password", error);
    if(!password) return false;
    strncpy(credentials->passphrase, password, sizeof(credentials->passphrase) - 1);
    free(password);

    char* security = api_wifi_body_str(body, "$.", "security", error);
    if(!security) return false;
    /* The position in security_modes is the mode, so "WPA2" gives 2. The search stops before the
       last name, so asking for "Unsupported" fails like any unknown text. The comparison is
       case-sensitive. */
    size_t mode = 0;
    while(mode < WifiSecurityModeUnsupported && strcmp(security, security_modes[mode]) != 0) mode++;
    if(mode == WifiSecurityModeUnsupported) kelo_string_printf(error, "%s is not valid security mode", security);
    free(security);
    if(mode == WifiSecurityModeUnsupported) return false;
    credentials->security_mode = (uint8_t)mode;

    /* Without this test a missing object would be reported as a missing "ip_method". */
    if(!mg_json_exists(body, "$.ip_config")) {
        kelo_string_printf(error, "%s is missing", "ip_config");
        return false;
    }
    char* method = api_wifi_body_str(body, "$.ip_config.", "ip_method", error);
    if(!method) return false;
    bool is_static = strcmp(method, wifi_ip_method[WifiIpManagementStatic]) == 0;
    bool is_dhcp = strcmp(method, wifi_ip_method[WifiIpManagementDynamic]) == 0;
    if(!is_static && !is_dhcp) kelo_string_printf(error, "%s is not valid ip_method", method);
    free(method);
    if(!is_static && !is_dhcp) return false;
    ip_config->type = WifiIpTypeV4;
    /* With DHCP the address, mask and gateway stay zero from the memset, and such members in the
       body are not looked at. */
    if(is_dhcp) {
        ip_config->mgmt = WifiIpManagementDynamic;
        return true;
    }
    ip_config->mgmt = WifiIpManagementStatic;
    /* Only IPv4 is applied, whatever the type says; it must be there all the same. */
    char* type = api_wifi_body_str(body, "$.ip_config.", "ip_type", error);
    if(!type) return false;
    free(type);
    /* The && stops at the first bad address, which keeps its error text from being overwritten by
       a later one. */
    return api_wifi_body_ipv4(body, "address", &ip_config->ip4.address, error) &&
           api_wifi_body_ipv4(body, "mask", &ip_config->ip4.mask, error) &&
           api_wifi_body_ipv4(body, "gateway", &ip_config->ip4.gateway, error);
}

/* The record, or NULL after the 503 reply: the service may not have started. */
static Wifi* api_wifi_open(struct mg_connection* c) {
    /* NULL means the reply is already sent, so the handlers then return true at once. After a
       successful open each of them owes one kelo_record_close. */
    if(!kelo_record_exists(RECORD_WIFI)) {
        api_module_reply_error(c, 503, "WiFi service not available");
        return NULL;
    }
    return kelo_record_open(RECORD_WIFI);
}

static bool api_wifi_networks_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                      struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    /* False without a reply means the path has something after "networks" and is not this
       handler's. Once past this point a reply is sent in every case, errors included, and the
       result is true. */
    if(!kelo_string_empty(rest)) return false;
    Wifi* wifi = api_wifi_open(c);
    if(!wifi) return true;
    WifiScanResult results[API_WIFI_SCAN_SLOTS];
    size_t count = 0;
    WifiStatus status = wifi_scan(wifi, results, &count, API_WIFI_SCAN_SLOTS);
    kelo_record_close(RECORD_WIFI);
    if(status != WifiStatusOk) {
        api_wifi_reply_status(c, status);
        return true;
    }
    cJSON* document = cJSON_CreateObject();
    kelo_check(document);
    cJSON_AddNumberToObject(document, "count", (double)count);
    cJSON* networks = cJSON_AddArrayToObject(document, "networks");
    /* The second condition keeps the reads inside results whatever count the service reports. */
    for(size_t i = 0; i < count && i < API_WIFI_SCAN_SLOTS; i++) {
        char ssid[WIFI_SSID_SIZE];
        /* The copy guarantees a terminator for cJSON even when the name fills the whole field. */
        memcpy(ssid, results[i].ssid, sizeof(ssid));
        ssid[sizeof(ssid) - 1] = '\0';
        cJSON* network = cJSON_CreateObject();
        kelo_check(network);
        cJSON_AddStringToObject(network, "ssid", ssid);
        cJSON_AddStringToObject(network, "security",
                                api_wifi_name(security_modes, API_WIFI_COUNT(security_modes),
                                              results[i].security_mode, "Unsupported"));
        cJSON_AddNumberToObject(network, "rssi", results[i].rssi);
        cJSON_AddItemToArray(networks, network);
    }
    api_module_reply_document(c, 200, document);
    return true;
}

static bool api_wifi_connect_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Wifi* wifi = api_wifi_open(c);
    if(!wifi) return true;
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    KeloString* error = kelo_string_alloc();
    /* The record is opened before the body is parsed, so while the service is absent even a
       malformed body gets the 503. The credentials reach wifi_connect only after a complete parse. */
    if(api_wifi_parse_connect_body(hm->body, &credentials, &ip_config, error)) {
        api_wifi_reply_status(c, wifi_connect(wifi, &credentials, &ip_config));
    } else {
        /* The text may quote the client's own value. */
        api_module_reply_error(c, 400, kelo_string_get_cstr(error));
    }
    kelo_record_close(RECORD_WIFI);
    kelo_string_free(error);
    return true;
}

static bool api_wifi_disconnect_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                        struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Wifi* wifi = api_wifi_open(c);
    if(!wifi) return true;
    WifiStatus status = wifi_disconnect(wifi);
    /* The saved network is forgotten only after a successful disconnect; otherwise the
       disconnect's own status is the answer. When both calls run, the client sees the result of
       the second. */
    if(status == WifiStatusOk) status = wifi_forget(wifi);
    kelo_record_close(RECORD_WIFI);
    api_wifi_reply_status(c, status);
    return true;
}

static void api_wifi_add_ip_config(cJSON* document, const WifiIpConfig* config) {
    cJSON* ip = cJSON_AddObjectToObject(document, "ip_config");
    kelo_check(ip);
    cJSON_AddStringToObject(ip, "ip_method",
                            api_wifi_name(wifi_ip_method, API_WIFI_COUNT(wifi_ip_method), config->mgmt, "unknown"));
    cJSON_AddStringToObject(ip, "ip_type",
                            api_wifi_name(wifi_ip_type, API_WIFI_COUNT(wifi_ip_type), config->type, "unknown"));
    /* Room for the longest IPv6 text, 45 characters and the terminator. A type that is neither
       IPv4 nor IPv6 is named "unknown", yet its address is formatted as IPv4. */
    char address[48];
    if(config->type == WifiIpTypeV6) {
        wifi_format_ipv6(&config->ip6.global, address, sizeof(address));
    } else {
        wifi_format_ipv4(&config->ip4.address, address, sizeof(address));
    }
    cJSON_AddStringToObject(ip, "address", address);
}

static bool api_wifi_status_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Wifi* wifi = api_wifi_open(c);
    if(!wifi) return true;
    WifiInfo info;
    WifiStatus status = wifi_get_info(wifi, &info);
    kelo_record_close(RECORD_WIFI);
    if(status != WifiStatusOk) {
        api_wifi_reply_status(c, status);
        return true;
    }
    cJSON* document = cJSON_CreateObject();
    kelo_check(document);
    cJSON_AddStringToObject(document, "state",
                            api_wifi_name(wifi_state, API_WIFI_COUNT(wifi_state), info.state, "unknown"));
    /* The other members describe a live connection, so in any other state the reply holds "state"
       alone, for example {"state":"connecting"}. */
    if(info.state == WifiStateConnected) {
        info.ssid[sizeof(info.ssid) - 1] = '\0';
        cJSON_AddStringToObject(document, "ssid", info.ssid);
        cJSON_AddStringToObject(document, "security",
                                api_wifi_name(security_modes, API_WIFI_COUNT(security_modes), info.security_mode,
                                              "Unsupported"));
        /* Six pairs of hex digits with five separators make 17 characters, plus the terminator. */
        char bssid[18];
        wifi_format_bssid(info.bssid, bssid, sizeof(bssid));
        cJSON_AddStringToObject(document, "bssid", bssid);
        cJSON_AddNumberToObject(document, "channel", info.channel);
        cJSON_AddNumberToObject(document, "rssi", info.rssi);
        api_wifi_add_ip_config(document, &info.ip_config);
    }
    api_module_reply_document(c, 200, document);
    return true;
}

/* Each uri is the part after "wifi/", and each row accepts one method only. The "wifi" row of the
   root table lets all methods through, so the method is decided here. */
static const HttpHandler api_wifi_rows[] = {
    {.uri = "networks", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_wifi_networks_request},
    {.uri = "connect", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_wifi_connect_request},
    {.uri = "disconnect",
     .method = HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_wifi_disconnect_request},
    {.uri = "status", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_wifi_status_request},
};

/* The result becomes the context of the "wifi" row in handlers_api_root, which releases it with
   api_module_free. */
void* api_wifi_alloc(void) {
    return api_module_alloc(api_wifi_rows, sizeof(api_wifi_rows) / sizeof(api_wifi_rows[0]));
}
