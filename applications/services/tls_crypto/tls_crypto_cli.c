/* "tls_crypto_test": keeps the co-processor signing until stopped, and says when it stops and recovers. */
#include <stdio.h>

#include "cli.h"
#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "tls_crypto.h"

#define TLS_CRYPTO_TEST_MESSAGE_SIZE 800U
#define TLS_CRYPTO_TEST_MAX_ERRORS 64U
#define TLS_CRYPTO_TEST_MAX_ERROR_CYCLES 10U
#define TLS_CRYPTO_TEST_RETRY_DELAY_MS 1000U

/* Errors are counted in a row, cycles over the whole run: a success clears errors but not
   error_cycles. Ten cycles of 64 failures, 640 in all, end the command. */
void cli_command_tls_crypto_test(PipeSide* pipe, KeloString* args, void* context) {
    (void)args;
    (void)context;
    /* Held open for the whole loop; both ways out of it lead to the one close at the end. */
    TlsCrypto* tls_crypto = kelo_record_open(RECORD_TLS_CRYPTO);
    uint32_t start = kelo_get_tick();
    uint32_t errors = 0;
    uint32_t error_cycles = 0;
    uint8_t message[TLS_CRYPTO_TEST_MESSAGE_SIZE];
    TlsCryptoSignature signature;
    /* The Ctrl-C poll never waits, so a session that sends nothing keeps signing. */
    while(error_cycles < TLS_CRYPTO_TEST_MAX_ERROR_CYCLES && !cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        /* Fills the full 800 bytes, the longest message tls_crypto_sign accepts. */
        kelo_hal_random_fill_buf(message, sizeof(message));
        if(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message, sizeof(message), &signature) !=
           TlsCryptoStatusOk) {
            printf("\x1b[31mFailed to sign data\r\n\x1b[0m");
            errors++;
        } else if(errors > 0) {
            printf("\x1b[32mRecovered after %lu errors\r\n\x1b[0m", (unsigned long)errors);
            errors = 0;
        }
        if(errors >= TLS_CRYPTO_TEST_MAX_ERRORS) {
            /* Ticks are taken as milliseconds and the division rounds down: 12500 ticks print as
               12 s. */
            printf("\x1b[33mMax error count reached in %lu s, retrying ...\r\n\x1b[0m",
                   (unsigned long)((kelo_get_tick() - start) / 1000U));
            kelo_delay_ms(TLS_CRYPTO_TEST_RETRY_DELAY_MS);
            error_cycles++;
            start = kelo_get_tick();
            /* Starts the next cycle from zero, so a success right after the pause prints no
               recovery line. */
            errors = 0;
        }
    }
    kelo_record_close(RECORD_TLS_CRYPTO);
}
