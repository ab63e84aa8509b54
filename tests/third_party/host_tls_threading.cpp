/*
 * Backs mbed TLS's replaceable mutex hooks with heap-allocated std::mutex objects, kept behind the
 * lock pointer, which goes back to null on release so that a later lock or unlock gets an error
 * code.
 */
#include "host_tls_threading.h"

#include <mutex>

#include "mbedtls/threading.h"

namespace {

void init(mbedtls_threading_mutex_t* mutex) {
    if (mutex) mutex->lock = new std::mutex;
}

void release(mbedtls_threading_mutex_t* mutex) {
    if (!mutex || !mutex->lock) return;
    delete static_cast<std::mutex*>(mutex->lock);
    mutex->lock = nullptr;
}

int lock(mbedtls_threading_mutex_t* mutex) {
    if (!mutex || !mutex->lock) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    static_cast<std::mutex*>(mutex->lock)->lock();
    return 0;
}

int unlock(mbedtls_threading_mutex_t* mutex) {
    if (!mutex || !mutex->lock) return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    static_cast<std::mutex*>(mutex->lock)->unlock();
    return 0;
}

}  // namespace

void host_tls_threading_init() {
    // The hooks are process-wide, so tests may ask for them repeatedly while they are installed
    // once.
    static std::once_flag once;
    std::call_once(once, [] { mbedtls_threading_set_alt(init, release, lock, unlock); });
}
