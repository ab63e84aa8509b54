// mbed TLS's mutexes for host programs whose threads are host threads (no kernel): each one a
// std::mutex. Call before any PSA or TLS call.
#pragma once

void host_tls_threading_init();
