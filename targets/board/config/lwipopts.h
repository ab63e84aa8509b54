/*
 * lwIP configuration of the firmware. Options not set here keep lwIP's defaults.
 *
 * The stack runs in its own thread ("LwipWorker") with core locking; the OS layer is the network
 * service's port (arch/sys_arch.h). The pool counts are fixed (they are what "netstat -s" reports);
 * the protocol options, windows and timers below are our own choices, each said where it is set.
 */
#pragma once

#define NO_SYS 0
/* sys_arch_protect takes the port's recursive mutex (pools and pbuf reference counts). */
#define SYS_LIGHTWEIGHT_PROT 1

/* --- Memory --------------------------------------------------------------------------------------------- */

/* The stack's own heap requests go to the system heap (malloc is routed to the firmware heap). */
#define MEM_LIBC_MALLOC 1
/* Pointer alignment: 4 on the chip, 8 on a 64-bit host, where pool records hold pointers too. */
#define MEM_ALIGNMENT __SIZEOF_POINTER__

/* Pool sizes are what "netstat -s" reports as totals. */
#define MEMP_NUM_RAW_PCB 8
#define MEMP_NUM_UDP_PCB 32
#define MEMP_NUM_TCP_PCB 64
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_TCP_SEG 256
#define MEMP_NUM_REASSDATA 32
#define MEMP_NUM_ARP_QUEUE 60
#define MEMP_NUM_IGMP_GROUP 16
#define MEMP_NUM_SYS_TIMEOUT 23
#define MEMP_NUM_PBUF 128
#define PBUF_POOL_SIZE 128
/* One pool buffer holds any received Ethernet frame with its padding and headers of either interface. */
#define PBUF_POOL_BUFSIZE 1532

/* Both network interfaces carry 2 bytes in front of each frame so the IP header is word aligned. */
#define ETH_PAD_SIZE 2

/* IP_REASS_MAX_PBUFS must cover the reassembly records (each holds 2 pbufs at least). */
#define IP_REASS_MAX_PBUFS 64

/* --- Protocols ------------------------------------------------------------------------------------------ */

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
/* Packets for an address still being resolved wait in the ARP queue (the "ARP_QUEUE" pool) instead of
 * only the latest one being kept. */
#define ARP_QUEUEING 1
#define LWIP_ETHERNET 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_IGMP 1 /* mDNS joins its multicast group */
#define LWIP_DNS 1
#define LWIP_DHCP 1
#define LWIP_ACD 1 /* the DHCP client checks the offered address for conflicts */
#define LWIP_DHCP_DOES_ACD_CHECK 1
#define LWIP_AUTOIP 0

#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_LISTEN_BACKLOG 1 /* "netstat" shows the connections waiting to be accepted */
/* One extra argument per connection: a listener's passive-open hook binds each accepted connection to
 * the interface its SYN came in on (platform/net/net_arrival.h). */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
/* Initial sequence numbers from a keyed hash (lwip_hooks.h) instead of lwIP's tick-driven counter. */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN network_tcp_isn

/* --- Interfaces ----------------------------------------------------------------------------------------- */

#define LWIP_NETIF_HOSTNAME 1
/* The loop interface 127.0.0.1 (local clients of the command line and the HTTP API use it); loopback
 * frames are handed back through the stack thread. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA 1 /* the mDNS responder's per-interface state */

/* --- Applications --------------------------------------------------------------------------------------- */

#define LWIP_MDNS_RESPONDER 1
#define LWIP_MDNS_SEARCH 0 /* the device announces its HTTP service and never browses */
#define MDNS_MAX_SERVICES 1

/* --- Statistics ----------------------------------------------------------------------------------------- */

/* "netstat -s" prints the pools' use, high-water marks and errors; the port counts its sys objects. */
#define LWIP_STATS 1
#define MEMP_STATS 1
#define MEM_STATS 1
#define SYS_STATS 1
#define LWIP_STATS_DISPLAY 0

/* --- Threads ------------------------------------------------------------------------------------------- */

#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_COMPAT_SOCKETS 1
#define LWIP_POSIX_SOCKETS_IO_NAMES 0 /* read/write/close stay the C library's */
#define LWIP_TIMEVAL_PRIVATE 0        /* struct timeval comes from the C library */

#define MEMP_NUM_NETBUF 128
#define MEMP_NUM_NETCONN 64
#define MEMP_NUM_TCPIP_MSG_API 128
#define MEMP_NUM_TCPIP_MSG_INPKT 128

/* Core locking: any thread may call the raw API while it holds the core mutex. */
#define LWIP_TCPIP_CORE_LOCKING 1
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 8192
#define TCPIP_MBOX_SIZE 64
/* lwIP's default of 0 would ask the port for empty mailboxes. */
#define DEFAULT_RAW_RECVMBOX_SIZE 8
#define DEFAULT_UDP_RECVMBOX_SIZE 16
#define DEFAULT_TCP_RECVMBOX_SIZE 16
#define DEFAULT_ACCEPTMBOX_SIZE 8

/* One netconn semaphore per thread, in the thread's local storage. */
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() sys_arch_netconn_sem_free()

/* The port checks the core lock at the entry of every locked function. */
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()

/* The port's arch/sys_arch.h declares the functions named above. */
