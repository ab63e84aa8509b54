// The body of POST /api/wifi/connect comes from any client and is not NUL-terminated. Whatever it holds,
// the parser either refuses it with a text or fills NUL-terminated fields and a known security mode.
#include <api_wifi.h>
#include <kelo_string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    KeloString* error = kelo_string_alloc();
    bool parsed = api_wifi_parse_connect_body(mg_str_n(copy.data(), copy.size()), &credentials, &ip_config, error);
    if (parsed != kelo_string_empty(error)) abort();
    if (parsed) {
        if (memchr(credentials.ssid, 0, sizeof(credentials.ssid)) == nullptr || credentials.ssid[0] == '\0') abort();
        if (memchr(credentials.passphrase, 0, sizeof(credentials.passphrase)) == nullptr) abort();
        if (credentials.security_mode >= WifiSecurityModeUnsupported) abort();
        if (ip_config.type != WifiIpTypeV4) abort();
    }
    kelo_string_free(error);
    return 0;
}
