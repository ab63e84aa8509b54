/*
 * The saved passphrase's protection: AES-256-GCM under a key made from the chip's device secret
 * (kelo_hal_flash_get_device_secret), so the card holds only "enc:" and the base64 of the 12-byte nonce,
 * the cipher text and the 16-byte tag. A fresh random nonce for every seal.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_SECRET_PREFIX "enc:"

/* The sealed text of size bytes of text. */
bool wifi_secret_seal(const char* text, size_t size, KeloString* sealed);
/* Whether a stored text is a sealed one (else it is clear text from before the protection). */
bool wifi_secret_is_sealed(const char* stored);
/* The clear text, NUL-terminated within out_size; false when it is not a text sealed on this chip
 * (altered, from another device, or too long). */
bool wifi_secret_open(const char* sealed, char* out, size_t out_size);

#ifdef __cplusplus
}
#endif
