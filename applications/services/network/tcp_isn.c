/* TCP's initial sequence numbers: a clock plus a keyed hash of the connection's addresses and ports.
 * The clock keeps the numbers of one address and port pair moving forward, as TCP wants; the hash,
 * under a key drawn from the random source at the first connection, makes them unguessable from any
 * other connection's. The hash is SipHash-2-4, made for short inputs under a secret key. */
#include <string.h>

#include "kelo_hal_random.h"
#include "kelo_log.h"
#include "lwip/sys.h"
#include "lwip_hooks.h"

#define TAG "TcpIsn"

static uint64_t tcp_isn_key[2];
static bool tcp_isn_keyed;

static uint64_t tcp_isn_rotate(uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

static void tcp_isn_round(uint64_t v[4]) {
    v[0] += v[1];
    v[1] = tcp_isn_rotate(v[1], 13);
    v[1] ^= v[0];
    v[0] = tcp_isn_rotate(v[0], 32);
    v[2] += v[3];
    v[3] = tcp_isn_rotate(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = tcp_isn_rotate(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = tcp_isn_rotate(v[1], 17);
    v[1] ^= v[2];
    v[2] = tcp_isn_rotate(v[2], 32);
}

/* SipHash-2-4 of whole 8-byte words plus a final word that carries the length in bytes. */
static uint64_t tcp_isn_siphash(const uint64_t* words, size_t count, uint8_t length) {
    uint64_t v[4] = {
        tcp_isn_key[0] ^ 0x736f6d6570736575ull,
        tcp_isn_key[1] ^ 0x646f72616e646f6dull,
        tcp_isn_key[0] ^ 0x6c7967656e657261ull,
        tcp_isn_key[1] ^ 0x7465646279746573ull,
    };
    for(size_t i = 0; i <= count; i++) {
        uint64_t m = i < count ? words[i] : (uint64_t)length << 56;
        v[3] ^= m;
        tcp_isn_round(v);
        tcp_isn_round(v);
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    for(int i = 0; i < 4; i++) tcp_isn_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

/* The IP thread only (the stack calls it with its core lock held). */
u32_t network_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
    /* A generator that fails must not stop the stack: the key is asked for again at the next
     * connection, and until then the numbers are the clock's and the hash's of a zero key. */
    if(!tcp_isn_keyed) {
        tcp_isn_keyed = kelo_hal_random_try_fill_buf((uint8_t*)tcp_isn_key, sizeof(tcp_isn_key));
        if(!tcp_isn_keyed) {
            memset(tcp_isn_key, 0, sizeof(tcp_isn_key));
            kelo_log_print_format(KeloLogLevelError, TAG, "Random source failed: sequence numbers without a key");
        }
    }
    /* The four values as one 16-byte message (the last 4 bytes zero). */
    uint64_t words[2] = {
        (uint64_t)ip4_addr_get_u32(ip_2_ip4(local_ip)) | ((uint64_t)ip4_addr_get_u32(ip_2_ip4(remote_ip)) << 32),
        (uint64_t)local_port | ((uint64_t)remote_port << 16),
    };
    uint32_t hash = (uint32_t)tcp_isn_siphash(words, 2, 16);
    /* A 4 us clock, as TCP's numbering assumes. */
    return (u32_t)(hash + sys_now() * 250u);
}
