/*
 * The guessing budget of the access key, one for every service that asks for it (the HTTP API and the
 * command line over TCP), so that neither a second service nor a second source address buys more
 * guesses. Only peers that must present the key count here: the cable and 127.0.0.1 never do.
 *
 * - Per address: API_KEY_BUDGET_PEER_FAILURES wrong keys in a row lock that address out for
 *   API_KEY_BUDGET_LOCK_MS; each further lock-out of the same address lasts twice as long as the one
 *   before, up to API_KEY_BUDGET_LOCK_MAX_MS. The right key ends the run of wrong keys, not the
 *   doubling. At most API_KEY_BUDGET_PEERS addresses are kept; a locked one is never given up for
 *   another.
 * - In total: every wrong key of any peer spends one of API_KEY_BUDGET_TOTAL guesses, and one guess
 *   comes back every API_KEY_BUDGET_REFILL_MS. While none is left, every such peer but the known ones
 *   is locked out. So in any span of time T at most API_KEY_BUDGET_TOTAL + T / API_KEY_BUDGET_REFILL_MS
 *   wrong keys of unknown addresses are compared, whatever their number.
 * - Known addresses: one that gave the right key in the last API_KEY_BUDGET_KNOWN_MS still presents
 *   its key while the total is spent (its own lock-outs still hold), so one guesser cannot shut out
 *   every key holder. At most API_KEY_BUDGET_KNOWN are kept; a new one takes the place of the one whose
 *   right key is the oldest.
 *
 * A locked-out peer is refused without comparing, even with the right key. Each lock-out of an
 * address is logged once, when it begins; the spent total once when it is spent and once when it has
 * come back in full (seen at the next call), so that spending each guess as it comes back does not
 * fill the log. Safe from any thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_KEY_BUDGET_PEER_FAILURES 10
#define API_KEY_BUDGET_LOCK_MS 60000u
#define API_KEY_BUDGET_LOCK_MAX_MS 3840000u
#define API_KEY_BUDGET_PEERS 16
#define API_KEY_BUDGET_TOTAL 20
#define API_KEY_BUDGET_REFILL_MS 180000u
#define API_KEY_BUDGET_KNOWN 8
#define API_KEY_BUDGET_KNOWN_MS 86400000u

/* True while the peer (an IPv4 address in network order) may not present a key. */
bool api_key_budget_locked(uint32_t address);

/* The answer against the stored key, unless the peer is locked out; a wrong answer is counted. True
 * only for the right key from a peer that is not locked out. */
bool api_key_budget_check(uint32_t address, const char* stored, const char* answer, size_t length);

/* Forgets every count and lock-out. */
void api_key_budget_clear(void);

#ifdef __cplusplus
}
#endif
