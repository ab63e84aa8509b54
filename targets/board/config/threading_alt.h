/*
 * mbed TLS's mutex on this firmware: a lock made by the threading port's init call (a kernel mutex on
 * the device, a host mutex in host tests), NULL when none could be made.
 */
#pragma once

typedef struct mbedtls_threading_mutex_t {
    void* lock;
} mbedtls_threading_mutex_t;
