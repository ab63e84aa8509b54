/* The access key's guessing budget, shared by the services that ask for the key. */
#include "api_key_budget.h"

#include <string.h>

#include "api_access.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define TAG "KeyBudget"

typedef struct {
    uint32_t address; /* network order; 0: free */
    uint32_t last_ms; /* the last wrong key */
    uint32_t locked_ms;
    uint32_t lock_ms; /* the length of the current lock-out; 0: none */
    uint8_t failures; /* in a row */
    uint8_t lockouts; /* so far, for the doubling */
} ApiKeyBudgetPeer;

/* An address that gave the right key. */
typedef struct {
    uint32_t address; /* network order; 0: free */
    uint32_t right_ms;
} ApiKeyBudgetKnown;

/* The total as time owed: each wrong key adds one refill period, and it is paid off as time passes. */
static struct {
    ApiKeyBudgetPeer peers[API_KEY_BUDGET_PEERS];
    ApiKeyBudgetKnown known[API_KEY_BUDGET_KNOWN];
    uint32_t owed_ms;
    uint32_t updated_ms;
    /* From the wrong key that spent the total until it is paid off in full: logged once each way, so
     * that a guesser who spends each guess as it comes back does not fill the log. */
    bool spent;
} budget;

#define API_KEY_BUDGET_OWED_MAX ((uint32_t)(API_KEY_BUDGET_TOTAL - 1) * API_KEY_BUDGET_REFILL_MS)

/* What a call changed, for the log. */
typedef struct {
    uint32_t address; /* a lock-out of its own began; 0: none */
    uint32_t lock_ms;
    uint32_t total_lock_ms; /* the total was spent; 0: not by this call */
    bool paid_off;          /* the spent total came back in full */
} ApiKeyBudgetEvent;

/* The rest of the calls run in a critical section: each is a few comparisons over small tables. */

static void api_key_budget_pay(uint32_t now, ApiKeyBudgetEvent* event) {
    uint32_t elapsed = now - budget.updated_ms;
    budget.owed_ms = budget.owed_ms > elapsed ? budget.owed_ms - elapsed : 0;
    budget.updated_ms = now;
    if(budget.spent && budget.owed_ms == 0) {
        budget.spent = false;
        event->paid_off = true;
    }
}

/* How long ago the address in the slot gave the right key; the longest for a free slot. */
static uint32_t api_key_budget_known_age(const ApiKeyBudgetKnown* known, uint32_t now) {
    return known->address == 0 ? UINT32_MAX : now - known->right_ms;
}

static bool api_key_budget_is_known(uint32_t address, uint32_t now) {
    for(size_t i = 0; i < API_KEY_BUDGET_KNOWN; i++) {
        const ApiKeyBudgetKnown* known = &budget.known[i];
        if(address != 0 && known->address == address) {
            return api_key_budget_known_age(known, now) < API_KEY_BUDGET_KNOWN_MS;
        }
    }
    return false;
}

/* Its own slot, else the free one or the one whose right key is the oldest. */
static void api_key_budget_remember(uint32_t address, uint32_t now) {
    ApiKeyBudgetKnown* slot = &budget.known[0];
    for(size_t i = 0; i < API_KEY_BUDGET_KNOWN; i++) {
        ApiKeyBudgetKnown* known = &budget.known[i];
        if(known->address == address) {
            slot = known;
            break;
        }
        if(api_key_budget_known_age(known, now) > api_key_budget_known_age(slot, now)) slot = known;
    }
    slot->address = address;
    slot->right_ms = now;
}

static bool api_key_budget_peer_locked(const ApiKeyBudgetPeer* peer, uint32_t now) {
    return peer->lock_ms > 0 && now - peer->locked_ms < peer->lock_ms;
}

static ApiKeyBudgetPeer* api_key_budget_find(uint32_t address) {
    for(size_t i = 0; i < API_KEY_BUDGET_PEERS; i++) {
        if(budget.peers[i].address == address) return &budget.peers[i];
    }
    return NULL;
}

/* A free slot, else the one not locked out whose last wrong key is the oldest; NULL when every kept
 * address is locked out (the total still counts it). */
static ApiKeyBudgetPeer* api_key_budget_take(uint32_t address, uint32_t now) {
    ApiKeyBudgetPeer* slot = api_key_budget_find(0);
    if(!slot) {
        for(size_t i = 0; i < API_KEY_BUDGET_PEERS; i++) {
            ApiKeyBudgetPeer* peer = &budget.peers[i];
            if(api_key_budget_peer_locked(peer, now)) continue;
            if(!slot || now - peer->last_ms > now - slot->last_ms) slot = peer;
        }
    }
    if(!slot) return NULL;
    memset(slot, 0, sizeof(*slot));
    slot->address = address;
    return slot;
}

/* A spent total spares the addresses that gave the right key lately; a lock-out of its own spares none. */
static bool api_key_budget_locked_now(uint32_t address, uint32_t now, ApiKeyBudgetEvent* event) {
    api_key_budget_pay(now, event);
    ApiKeyBudgetPeer* peer = api_key_budget_find(address);
    if(peer && api_key_budget_peer_locked(peer, now)) return true;
    return budget.owed_ms > API_KEY_BUDGET_OWED_MAX && !api_key_budget_is_known(address, now);
}

static void api_key_budget_count_wrong(uint32_t address, uint32_t now, ApiKeyBudgetEvent* event) {
    budget.owed_ms += API_KEY_BUDGET_REFILL_MS;
    if(!budget.spent && budget.owed_ms > API_KEY_BUDGET_OWED_MAX) {
        budget.spent = true;
        event->total_lock_ms = budget.owed_ms - API_KEY_BUDGET_OWED_MAX;
    }
    ApiKeyBudgetPeer* peer = api_key_budget_find(address);
    if(!peer) peer = api_key_budget_take(address, now);
    if(!peer) return;
    peer->last_ms = now;
    if(++peer->failures < API_KEY_BUDGET_PEER_FAILURES) return;
    uint32_t lock_ms = API_KEY_BUDGET_LOCK_MS;
    for(uint8_t i = 0; i < peer->lockouts && lock_ms < API_KEY_BUDGET_LOCK_MAX_MS; i++) lock_ms *= 2;
    if(lock_ms > API_KEY_BUDGET_LOCK_MAX_MS) lock_ms = API_KEY_BUDGET_LOCK_MAX_MS;
    peer->failures = 0;
    if(peer->lockouts < UINT8_MAX) peer->lockouts++;
    peer->locked_ms = now;
    peer->lock_ms = lock_ms;
    event->address = address;
    event->lock_ms = lock_ms;
}

static void api_key_budget_log(const ApiKeyBudgetEvent* event) {
    if(event->address) {
        const uint8_t* b = (const uint8_t*)&event->address;
        kelo_log_print_format(KeloLogLevelWarn, TAG, "%u wrong keys from %u.%u.%u.%u, refused for %lu s",
                              (unsigned)API_KEY_BUDGET_PEER_FAILURES, b[0], b[1], b[2], b[3],
                              (unsigned long)(event->lock_ms / 1000u));
    }
    if(event->paid_off) kelo_log_print_format(KeloLogLevelInfo, TAG, "Guessing budget back in full");
    if(event->total_lock_ms) {
        kelo_log_print_format(KeloLogLevelWarn, TAG,
                              "Guessing budget spent for %lu s: only addresses that gave the right key in the "
                              "last %lu h may present it",
                              (unsigned long)((event->total_lock_ms + 999u) / 1000u),
                              (unsigned long)(API_KEY_BUDGET_KNOWN_MS / 3600000u));
    }
}

bool api_key_budget_locked(uint32_t address) {
    ApiKeyBudgetEvent event = {0};
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    bool locked = api_key_budget_locked_now(address, kelo_get_tick(), &event);
    __kelo_critical_exit(__kelo_critical_info);
    api_key_budget_log(&event);
    return locked;
}

bool api_key_budget_check(uint32_t address, const char* stored, const char* answer, size_t length) {
    kelo_check(stored);
    kelo_check(answer || length == 0);
    ApiKeyBudgetEvent event = {0};
    bool right = false;
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    uint32_t now = kelo_get_tick();
    if(!api_key_budget_locked_now(address, now, &event)) {
        right = api_access_key_matches(stored, answer, length);
        if(right) {
            ApiKeyBudgetPeer* peer = api_key_budget_find(address);
            if(peer) peer->failures = 0;
            api_key_budget_remember(address, now);
        } else {
            api_key_budget_count_wrong(address, now, &event);
        }
    }
    __kelo_critical_exit(__kelo_critical_info);
    api_key_budget_log(&event);
    return right;
}

void api_key_budget_clear(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    memset(&budget, 0, sizeof(budget));
    budget.updated_ms = kelo_get_tick();
    __kelo_critical_exit(__kelo_critical_info);
}
