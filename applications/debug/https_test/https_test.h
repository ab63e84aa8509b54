/*
 * HTTPS test (name "HTTPS Test", application id "https_test"): one GET of HTTPS_TEST_URL over TLS,
 * trusting the CA bundle on the card, with the handshake, the whole reply or the error in the log. It
 * ends when the reply has come, on an error, when the connection closes, and on the loader's Exit.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A name of the lab's own network: tests map it to a server of theirs. */
#define HTTPS_TEST_HOST "lab.vantrel.test"
#define HTTPS_TEST_URL "https://" HTTPS_TEST_HOST "/"
#define HTTPS_TEST_CA_BUNDLE "/ext/apps_assets/ca/cacert.pem"

/* The argument is not used. */
int32_t https_test_app(void* args);

#ifdef __cplusplus
}
#endif
