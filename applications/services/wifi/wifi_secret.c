/*
 * Turns a text of up to 64 bytes into prefixed base64 and back. Sealing and opening share one byte
 * layout and one key set-up, wifi_secret_gcm, whose context each caller frees after a single
 * operation. The text length is not stored; opening derives it from the decoded size. Unusable
 * input gives false, while NULL arguments or a failed key set-up crash.
 */
#include "wifi_secret.h"

#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_flash.h"
#include "kelo_hal_random.h"
#include "mbedtls/base64.h"
#include "mbedtls/gcm.h"
#include "mbedtls/platform_util.h"

#define WIFI_SECRET_NONCE_SIZE 12U
#define WIFI_SECRET_TAG_SIZE 16U
#define WIFI_SECRET_TEXT_MAX 64U
#define WIFI_SECRET_RAW_MAX (WIFI_SECRET_NONCE_SIZE + WIFI_SECRET_TEXT_MAX + WIFI_SECRET_TAG_SIZE)
/* The longest raw form is 12 + 64 + 16 = 92 bytes, which is 31 groups of 4 characters; with the
   NUL that makes 125. */
#define WIFI_SECRET_BASE64_MAX (((WIFI_SECRET_RAW_MAX + 2U) / 3U) * 4U + 1U)

/* Binds the sealed text to its use, so the same device secret can serve other keys. */
static const unsigned char wifi_secret_context[] = "wifi passphrase v1";

static void wifi_secret_gcm(mbedtls_gcm_context* gcm) {
    uint8_t key[KELO_HAL_FLASH_DEVICE_SECRET_SIZE];
    kelo_hal_flash_get_device_secret(key);
    mbedtls_gcm_init(gcm);
    /* 256 counts bits, so 32 bytes of key are read. */
    kelo_check(mbedtls_gcm_setkey(gcm, MBEDTLS_CIPHER_ID_AES, key, 256) == 0);
    /* A plain memset of a buffer about to go out of scope is a dead store the compiler drops. */
    mbedtls_platform_zeroize(key, sizeof(key));
}

bool wifi_secret_seal(const char* text, size_t size, KeloString* sealed) {
    kelo_check(text);
    kelo_check(sealed);
    if(size > WIFI_SECRET_TEXT_MAX) return false;
    uint8_t raw[WIFI_SECRET_RAW_MAX];
    kelo_hal_random_fill_buf(raw, WIFI_SECRET_NONCE_SIZE);
    mbedtls_gcm_context gcm;
    wifi_secret_gcm(&gcm);
    /* The cipher text is as long as the text and the tag follows it directly: 8 bytes of text put
       the tag at offset 20, 36 bytes in total. The context goes in without its NUL, and
       wifi_secret_open has to pass the same bytes. */
    int result = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, raw, WIFI_SECRET_NONCE_SIZE,
                                           wifi_secret_context, sizeof(wifi_secret_context) - 1U,
                                           (const unsigned char*)text, raw + WIFI_SECRET_NONCE_SIZE,
                                           WIFI_SECRET_TAG_SIZE, raw + WIFI_SECRET_NONCE_SIZE + size);
    mbedtls_gcm_free(&gcm);
    if(result != 0) return false;
    unsigned char encoded[WIFI_SECRET_BASE64_MAX];
    size_t encoded_size = 0;
    size_t raw_size = WIFI_SECRET_NONCE_SIZE + size + WIFI_SECRET_TAG_SIZE;
    kelo_check(mbedtls_base64_encode(encoded, sizeof(encoded), &encoded_size, raw, raw_size) == 0);
    kelo_string_printf(sealed, "%s%s", WIFI_SECRET_PREFIX, (const char*)encoded);
    return true;
}

bool wifi_secret_is_sealed(const char* stored) {
    kelo_check(stored);
    return strncmp(stored, WIFI_SECRET_PREFIX, strlen(WIFI_SECRET_PREFIX)) == 0;
}

bool wifi_secret_open(const char* sealed, char* out, size_t out_size) {
    kelo_check(sealed);
    kelo_check(out);
    kelo_check(out_size > 0);
    if(!wifi_secret_is_sealed(sealed)) return false;
    const char* encoded = sealed + strlen(WIFI_SECRET_PREFIX);
    uint8_t raw[WIFI_SECRET_RAW_MAX];
    size_t raw_size = 0;
    /* The minimum of 28 bytes keeps the subtraction below from wrapping around; exactly 28 is an
       empty text. */
    if(strlen(encoded) >= WIFI_SECRET_BASE64_MAX ||
       mbedtls_base64_decode(raw, sizeof(raw), &raw_size, (const unsigned char*)encoded, strlen(encoded)) != 0 ||
       raw_size < WIFI_SECRET_NONCE_SIZE + WIFI_SECRET_TAG_SIZE) {
        return false;
    }
    size_t size = raw_size - WIFI_SECRET_NONCE_SIZE - WIFI_SECRET_TAG_SIZE;
    /* Equal is refused too, as the NUL needs a byte: an out_size of 65 takes 64 characters. */
    if(size >= out_size) return false;
    mbedtls_gcm_context gcm;
    wifi_secret_gcm(&gcm);
    int result = mbedtls_gcm_auth_decrypt(&gcm, size, raw, WIFI_SECRET_NONCE_SIZE, wifi_secret_context,
                                          sizeof(wifi_secret_context) - 1U, raw + WIFI_SECRET_NONCE_SIZE + size,
                                          WIFI_SECRET_TAG_SIZE, raw + WIFI_SECRET_NONCE_SIZE, (unsigned char*)out);
    mbedtls_gcm_free(&gcm);
    if(result != 0) {
        mbedtls_platform_zeroize(out, out_size);
        return false;
    }
    out[size] = '\0';
    /* A text with a NUL inside is not one this side sealed. */
    return strlen(out) == size;
}
