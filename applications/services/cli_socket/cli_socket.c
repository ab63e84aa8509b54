/* The listener on port 23 and one thread per connection between TCP and a shell. */
#include "cli_socket.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "api_key_budget.h"
#include "cli_commands.h"
#include "cli_registry.h"
#include "cli_shell.h"
#include "cli_socket_access.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_thread.h"
#include "lwip/ip.h"
#include "lwip/ip4_addr.h"
#include "mbedtls/platform_util.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "net_arrival.h"
#include "network.h"
#include "pipe.h"

#include "usb_network.h"

#define TAG_SERVER "CliSocketServer"
#define TAG_CLIENT "CliSocketClient"

#define CLI_SOCKET_CLIENT_STACK_SIZE 2048
#define CLI_SOCKET_PIPE_SIZE 8192
#define CLI_SOCKET_COPY_BUF_SIZE 256
#define CLI_SOCKET_SEND_MAX 0xFFFF
/* In TCP's coarse timer periods of 500 ms. */
#define CLI_SOCKET_POLL_INTERVAL 1
/* A key answer longer than this is wrong whatever follows. */
#define CLI_SOCKET_KEY_LINE_MAX (API_ACCESS_KEY_MAX + 1)

/* The end of input, as Ctrl-D: what the shell and the key prompt see once the peer has closed its side. */
#define CLI_SOCKET_EOT '\x04'

typedef enum {
    CliSocketClientEventTcpTxDone = 1,
    CliSocketClientEventDisconnected = 2, /* the connection is gone */
    CliSocketClientEventShellExit = 4,
} CliSocketClientEvent;

#define CLI_SOCKET_CLIENT_EVENTS \
    (CliSocketClientEventTcpTxDone | CliSocketClientEventDisconnected | CliSocketClientEventShellExit)

typedef enum {
    CliSocketKeyWaiting = 0,
    CliSocketKeyAnswered = 1, /* a line came */
    CliSocketKeyNone = 2,     /* the time ran out or the input ended first */
} CliSocketKeyState;

typedef struct {
    struct tcp_pcb* socket;
    KeloSemaphore* tcpip_semaphore;
    KeloSemaphore* tx_semaphore;
    KeloEventLoop* event_loop;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    KeloEventFlag* event_flag;
    struct pbuf* pending_data;
    size_t pending_offset;
    uint8_t copy_buf[CLI_SOCKET_COPY_BUF_SIZE];
    /* Bytes of copy_buf taken from the pipe whose tcp_write failed: they go first next time. */
    size_t copy_len;
    /* Where the connection came from, taken at accept. */
    CliSocketPeer peer;
    uint16_t peer_port;
    /* Came over the cable's or the loop interface, so Wi-Fi peers' sessions never take its slot. */
    bool trusted;
    bool ended;
    /* The peer sent its FIN: the end of input follows what it sent, once the pipe has room for it. */
    bool input_ended;
    bool eot_pending;
    /* The shell has ended: what it wrote still goes out before the close. */
    bool shell_done;
    /* Set by each copy to TCP: nothing of the shell's output is left on this side. */
    bool output_drained;
    /* The access key answer: a line read from the shell's side before the shell starts. */
    ApiAccessSettings access;
    char key_line[CLI_SOCKET_KEY_LINE_MAX];
    size_t key_length;
    CliSocketKeyState key_state;
} CliSocketClient;

/* Connections whose record exists, all and those of Wi-Fi peers; the accept callback reads them, the
 * state callback lowers them. */
static atomic_uint cli_socket_sessions;
static atomic_uint cli_socket_wifi_sessions;

/* The addresses whose session waits for its key: one each (0: free). */
static uint32_t cli_socket_prompts[CLI_SOCKET_SESSIONS_MAX];

static void cli_socket_client_start(struct tcp_pcb* socket, const struct netif* netif, bool trusted);

static const char* cli_socket_address_text(uint32_t address, char* buffer, int size) {
    ip4_addr_t ip;
    ip4_addr_set_u32(&ip, address);
    return ip4addr_ntoa_r(&ip, buffer, size);
}

/* Hands function to the IP thread and waits until it has given the semaphore. */
static void cli_socket_client_call(CliSocketClient* client, tcpip_callback_fn function) {
    kelo_check(tcpip_callback(function, client) == ERR_OK);
    kelo_check(kelo_semaphore_acquire(client->tcpip_semaphore, KeloWaitForever) == KeloStatusOk);
}

static void cli_socket_client_done(CliSocketClient* client) {
    kelo_check(kelo_semaphore_release(client->tcpip_semaphore) == KeloStatusOk);
}

/* Listener (IP thread). */

static err_t cli_socket_refuse_busy(struct tcp_pcb* socket) {
    char address[IP4ADDR_STRLEN_MAX];
    kelo_log_print_format(
        KeloLogLevelWarn, TAG_SERVER, "Session limit reached, refusing %s:%d",
        cli_socket_address_text(ip4_addr_get_u32(ip_2_ip4(&socket->remote_ip)), address, sizeof(address)),
        socket->remote_port);
    static const char text[] = "Too many sessions\r\n";
    tcp_arg(socket, NULL);
    if(tcp_write(socket, text, sizeof(text) - 1, TCP_WRITE_FLAG_COPY) == ERR_OK) tcp_output(socket);
    if(tcp_close(socket) != ERR_OK) {
        tcp_abort(socket);
        return ERR_ABRT;
    }
    return ERR_OK;
}

static err_t cli_socket_accept(void* arg, struct tcp_pcb* socket, err_t err) {
    (void)arg;
    if(err != ERR_OK || socket == NULL) {
        kelo_log_print_format(KeloLogLevelError, TAG_SERVER, "Error accepting connection: %d", err);
        return err;
    }
    /* Every connection costs a thread, a shell and two pipe buffers, and the heap must not run out. One
     * slot is never given to a Wi-Fi peer, so the cable and the device itself always get in. */
    struct netif* netif = ip_current_input_netif();
    const char arrived[2] = {netif ? netif->name[0] : 0, netif ? netif->name[1] : 0};
    bool trusted = api_access_over_cable(arrived) ||
                   api_access_is_self(arrived, ip4_addr_get_u32(ip_2_ip4(&socket->remote_ip)));
    if(atomic_load(&cli_socket_sessions) >= CLI_SOCKET_SESSIONS_MAX ||
       (!trusted && atomic_load(&cli_socket_wifi_sessions) >= CLI_SOCKET_WIFI_SESSIONS_MAX)) {
        return cli_socket_refuse_busy(socket);
    }
    char address[IP4ADDR_STRLEN_MAX];
    kelo_log_print_format(
        KeloLogLevelInfo, TAG_SERVER, "Accepted %s:%d",
        cli_socket_address_text(ip4_addr_get_u32(ip_2_ip4(&socket->remote_ip)), address, sizeof(address)),
        socket->remote_port);
    cli_socket_client_start(socket, netif, trusted);
    return ERR_OK;
}

static void cli_socket_listen(void* context) {
    (void)context;
    struct tcp_pcb* socket = tcp_new();
    kelo_check(socket);
    kelo_check(tcp_bind(socket, IP_ANY_TYPE, CLI_SOCKET_PORT) == ERR_OK);
    err_t err = ERR_OK;
    struct tcp_pcb* listener = tcp_listen_with_backlog_and_err(socket, CLI_SOCKET_BACKLOG, &err);
    kelo_check(listener);
    net_arrival_bind_accepted(listener);
    tcp_accept(listener, cli_socket_accept);
    kelo_log_print_format(KeloLogLevelInfo, TAG_SERVER, "Started");
}

void cli_socket_on_system_start(void) {
    kelo_record_open(RECORD_NETWORK);
    kelo_check(tcpip_callback(cli_socket_listen, NULL) == ERR_OK);
}

/* Moving bytes (IP thread). */

static void cli_socket_client_recved(CliSocketClient* client, size_t length) {
    while(length > 0) {
        u16_t part = length > 0xFFFF ? 0xFFFF : (u16_t)length;
        tcp_recved(client->socket, part);
        length -= part;
    }
}

/* Input goes into the pipe as far as it has room; TCP's window reopens only by what it took. */
static void cli_socket_client_move_input(CliSocketClient* client, struct pbuf* chain, size_t offset) {
    size_t moved = 0;
    bool stopped = false;
    struct pbuf* buffer = chain;
    while(buffer) {
        while(offset < buffer->len) {
            size_t space = pipe_spaces_available(client->own_pipe);
            if(space == 0) {
                stopped = true;
                break;
            }
            size_t remaining = buffer->len - offset;
            size_t offer = space < remaining ? space : remaining;
            if(offer > CLI_SOCKET_PIPE_SIZE) offer = CLI_SOCKET_PIPE_SIZE;
            size_t taken = pipe_send(client->own_pipe, (const uint8_t*)buffer->payload + offset, offer);
            offset += taken;
            moved += taken;
            if(taken < offer) {
                stopped = true;
                break;
            }
        }
        if(stopped) break;
        buffer = buffer->next;
        offset = 0;
    }
    if(moved > 0 && client->socket) cli_socket_client_recved(client, moved);

    if(stopped) {
        /* Buffers of a received chain hold one reference each: detach before freeing. */
        while(chain != buffer) {
            struct pbuf* next = chain->next;
            chain->next = NULL;
            chain->tot_len = chain->len;
            pbuf_free(chain);
            chain = next;
        }
        client->pending_data = buffer;
        client->pending_offset = offset;
    } else {
        pbuf_free(chain);
        client->pending_data = NULL;
        client->pending_offset = 0;
    }
}

/* After the peer's last byte, once it is in the pipe: the end of input. */
static void cli_socket_client_end_input(CliSocketClient* client) {
    if(!client->eot_pending || client->pending_data || pipe_spaces_available(client->own_pipe) == 0) return;
    const char eot = CLI_SOCKET_EOT;
    pipe_send(client->own_pipe, &eot, 1);
    client->eot_pending = false;
}

/* Nothing of the shell's output left on this side. */
static void cli_socket_client_note_drained(CliSocketClient* client) {
    client->output_drained = client->copy_len == 0 && pipe_bytes_available(client->own_pipe) == 0;
}

/* One batch of shell output, bounded by the send buffer; a chunk that TCP refused stays in copy_buf
 * and goes first in the next batch, so nothing is lost or reordered. */
static void cli_socket_client_copy_output(CliSocketClient* client) {
    char address[IP4ADDR_STRLEN_MAX];
    if(!client->socket) {
        kelo_log_print_format(KeloLogLevelError, TAG_CLIENT, "Socket is null, not copying sh->cl");
        return;
    }
    /* After the peer's FIN (CLOSE_WAIT) the output still goes out: the peer may still read. */
    if(client->socket->state != ESTABLISHED && client->socket->state != CLOSE_WAIT) {
        kelo_log_print_format(KeloLogLevelError, TAG_CLIENT, "%s:%d not established: %d",
                              cli_socket_address_text(client->peer.address, address, sizeof(address)),
                              client->peer_port, client->socket->state);
        return;
    }
    size_t room = tcp_sndbuf(client->socket);
    if(room > CLI_SOCKET_SEND_MAX) room = CLI_SOCKET_SEND_MAX;
    size_t waiting = client->copy_len + pipe_bytes_available(client->own_pipe);
    size_t amount = room < waiting ? room : waiting;
    if(amount == 0) return;
    /* Giving the mark fails while a batch is outstanding. */
    if(kelo_semaphore_release(client->tx_semaphore) != KeloStatusOk) return;

    bool queued = false;
    size_t left = amount;
    while(left > 0) {
        if(client->copy_len == 0) {
            size_t chunk = left < CLI_SOCKET_COPY_BUF_SIZE ? left : CLI_SOCKET_COPY_BUF_SIZE;
            size_t received = pipe_receive(client->own_pipe, client->copy_buf, chunk);
            kelo_check(received == chunk);
            client->copy_len = chunk;
        } else if(client->copy_len > left) {
            break; /* the kept chunk waits for room */
        }
        bool more = left > client->copy_len || waiting > amount;
        u8_t flags = TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0);
        if(tcp_write(client->socket, client->copy_buf, (u16_t)client->copy_len, flags) != ERR_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG_CLIENT, "tcp_write error");
            break;
        }
        queued = true;
        left -= client->copy_len;
        client->copy_len = 0;
    }
    if(!queued) {
        /* No sent confirmation will come for this batch: the poll callback retries. */
        kelo_semaphore_acquire(client->tx_semaphore, 0);
        return;
    }
    err_t err = tcp_output(client->socket);
    if(err != ERR_OK) {
        kelo_log_print_format(KeloLogLevelWarn, TAG_CLIENT, "tcp_output error: %d (data still queued)", err);
    }
}

static void cli_socket_client_copy_output_call(void* context) {
    CliSocketClient* client = context;
    kelo_assert(client);
    cli_socket_client_copy_output(client);
    cli_socket_client_note_drained(client);
    cli_socket_client_done(client);
}

static void cli_socket_client_drain_input_call(void* context) {
    CliSocketClient* client = context;
    if(client->pending_data && client->socket) {
        struct pbuf* chain = client->pending_data;
        size_t offset = client->pending_offset;
        client->pending_data = NULL;
        client->pending_offset = 0;
        cli_socket_client_move_input(client, chain, offset);
    }
    cli_socket_client_end_input(client);
    cli_socket_client_done(client);
}

/* Text of the connection itself, before any shell output can exist. */
static void cli_socket_client_send_text(CliSocketClient* client, const char* text) {
    if(!client->socket) return;
    if(tcp_write(client->socket, text, (u16_t)strlen(text), TCP_WRITE_FLAG_COPY) != ERR_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG_CLIENT, "tcp_write error");
        return;
    }
    tcp_output(client->socket);
}

static void cli_socket_client_send_prompt_call(void* context) {
    cli_socket_client_send_text(context, "Access key: ");
    cli_socket_client_done(context);
}

static void cli_socket_client_send_denied_call(void* context) {
    cli_socket_client_send_text(context, "Access denied\r\n");
    cli_socket_client_done(context);
}

/* TCP callbacks (IP thread). */

static err_t cli_socket_client_recv(void* arg, struct tcp_pcb* socket, struct pbuf* p, err_t err) {
    (void)socket;
    CliSocketClient* client = arg;
    if(err != ERR_OK) {
        if(p) pbuf_free(p);
        return ERR_OK;
    }
    if(p == NULL) {
        /* The peer sends no more but may still read: what it sent is handled, and its output sent. */
        if(!client->input_ended) {
            client->input_ended = true;
            client->eot_pending = true;
            cli_socket_client_end_input(client);
        }
        return ERR_OK;
    }
    if(client->pending_data) {
        pbuf_cat(client->pending_data, p); /* behind what waits, so the order holds */
    } else {
        cli_socket_client_move_input(client, p, 0);
    }
    return ERR_OK;
}

static err_t cli_socket_client_sent(void* arg, struct tcp_pcb* socket, u16_t length) {
    (void)socket;
    (void)length;
    CliSocketClient* client = arg;
    kelo_event_flag_set(client->event_flag, CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

static void cli_socket_client_error(void* arg, err_t err) {
    (void)err;
    CliSocketClient* client = arg;
    client->socket = NULL; /* the stack has freed it */
    kelo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
}

/* Every 500 ms: a batch that TCP refused before anything of it was queued is retried here. */
static err_t cli_socket_client_poll(void* arg, struct tcp_pcb* socket) {
    (void)socket;
    CliSocketClient* client = arg;
    bool waiting = client->copy_len > 0 || pipe_bytes_available(client->own_pipe) > 0;
    if(waiting && kelo_semaphore_get_count(client->tx_semaphore) == 0) {
        cli_socket_client_copy_output(client);
    }
    return ERR_OK;
}

static void cli_socket_client_close_call(void* context) {
    CliSocketClient* client = context;
    if(client->pending_data) {
        pbuf_free(client->pending_data);
        client->pending_data = NULL;
    }
    if(client->socket) {
        tcp_arg(client->socket, NULL);
        tcp_sent(client->socket, NULL);
        tcp_recv(client->socket, NULL);
        tcp_err(client->socket, NULL);
        tcp_poll(client->socket, NULL, 0);
        err_t err = tcp_close(client->socket);
        if(err != ERR_OK) {
            kelo_log_print_format(KeloLogLevelWarn, TAG_CLIENT, "tcp_close failed with err %d, aborting", err);
            tcp_abort(client->socket);
        }
        client->socket = NULL;
    }
    cli_socket_client_done(client);
}

/* Connection thread. */

static void cli_socket_client_stop_loop(CliSocketClient* client) {
    client->ended = true;
    pipe_set_data_arrived_callback(client->own_pipe, NULL, 0);
    pipe_set_space_freed_callback(client->own_pipe, NULL, 0);
    kelo_event_loop_stop(client->event_loop);
}

/* Once the shell has ended, the loop stops when its output is all with TCP (or the connection is gone). */
static void cli_socket_client_finish_when_drained(CliSocketClient* client) {
    if(!client->shell_done || client->ended) return;
    cli_socket_client_call(client, cli_socket_client_copy_output_call);
    if(client->output_drained || !client->socket) cli_socket_client_stop_loop(client);
}

static void cli_socket_client_event(KeloEventLoopObject* object, void* context) {
    (void)object;
    CliSocketClient* client = context;
    uint32_t events = kelo_event_flag_wait(client->event_flag, CLI_SOCKET_CLIENT_EVENTS, KeloFlagWaitAny, 0);
    if(events & (1U << 31)) return;
    if(events & CliSocketClientEventTcpTxDone) {
        kelo_semaphore_acquire(client->tx_semaphore, 0);
        /* A kept chunk read here while the poll retries it at most costs one empty call. */
        if(pipe_bytes_available(client->own_pipe) > 0 || client->copy_len > 0) {
            cli_socket_client_call(client, cli_socket_client_copy_output_call);
        }
    }
    /* A connection that is gone takes nothing more; else the shell's last words go out first. */
    if((events & CliSocketClientEventDisconnected) || !client->socket) {
        cli_socket_client_stop_loop(client);
        return;
    }
    if(events & CliSocketClientEventShellExit) client->shell_done = true;
    cli_socket_client_finish_when_drained(client);
}

static void cli_socket_client_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_socket_client_call(context, cli_socket_client_copy_output_call);
    cli_socket_client_finish_when_drained(context);
}

static void cli_socket_client_space_freed(PipeSide* pipe, void* context) {
    (void)pipe;
    CliSocketClient* client = context;
    if(client->pending_data || client->eot_pending) cli_socket_client_call(client, cli_socket_client_drain_input_call);
}

/* Level-triggered: told once, then the flag carries it. */
static void cli_socket_client_broken(PipeSide* pipe, void* context) {
    CliSocketClient* client = context;
    pipe_set_broken_callback(pipe, NULL, 0);
    kelo_event_flag_set(client->event_flag, CliSocketClientEventShellExit);
}

/* The key answer arrives on the shell's side while no shell runs yet: one line, CR or LF ends it (the
 * line editor ignores the LF of a CR LF). The end of input ends it without an answer. */
static void cli_socket_client_key_input(PipeSide* pipe, void* context) {
    CliSocketClient* client = context;
    while(client->key_state == CliSocketKeyWaiting && pipe_bytes_available(pipe) > 0) {
        char c = 0;
        pipe_receive(pipe, &c, 1);
        if(c == '\r' || c == '\n') {
            client->key_state = CliSocketKeyAnswered;
        } else if(c == CLI_SOCKET_EOT) {
            client->key_state = CliSocketKeyNone;
        } else if(client->key_length < CLI_SOCKET_KEY_LINE_MAX) {
            client->key_line[client->key_length++] = c;
        }
    }
    if(client->key_state != CliSocketKeyWaiting) kelo_event_loop_stop(client->event_loop);
}

static void cli_socket_client_key_timeout(void* context) {
    CliSocketClient* client = context;
    if(client->key_state == CliSocketKeyWaiting) client->key_state = CliSocketKeyNone;
    kelo_event_loop_stop(client->event_loop);
}

/* One prompt per address at a time, so that waiting prompts cannot take the Wi-Fi peers' slots. */
static bool cli_socket_prompt_claim(uint32_t address) {
    bool claimed = false;
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    uint32_t* free_slot = NULL;
    for(size_t i = 0; i < CLI_SOCKET_SESSIONS_MAX; i++) {
        if(cli_socket_prompts[i] == address) {
            free_slot = NULL;
            break;
        }
        if(cli_socket_prompts[i] == 0 && !free_slot) free_slot = &cli_socket_prompts[i];
    }
    if(free_slot) {
        *free_slot = address;
        claimed = true;
    }
    __kelo_critical_exit(__kelo_critical_info);
    return claimed;
}

static void cli_socket_prompt_release(uint32_t address) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    for(size_t i = 0; i < CLI_SOCKET_SESSIONS_MAX; i++) {
        if(cli_socket_prompts[i] == address) cli_socket_prompts[i] = 0;
    }
    __kelo_critical_exit(__kelo_critical_info);
}

static void cli_socket_client_send_busy_call(void* context) {
    cli_socket_client_send_text(context, "Too many sessions\r\n");
    cli_socket_client_done(context);
}

/* Mode 2: the key prompt, within its time and the guessing budget shared with the HTTP API. True when
 * the right key came. */
static bool cli_socket_client_ask_key(CliSocketClient* client) {
    /* A locked-out peer is not asked at all. */
    if(api_key_budget_locked(client->peer.address)) return false;
    if(!cli_socket_prompt_claim(client->peer.address)) {
        char address[IP4ADDR_STRLEN_MAX];
        kelo_log_print_format(KeloLogLevelWarn, TAG_CLIENT, "%s:%d: a key prompt of that address is open",
                              cli_socket_address_text(client->peer.address, address, sizeof(address)),
                              client->peer_port);
        cli_socket_client_call(client, cli_socket_client_send_busy_call);
        client->ended = true;
        return false;
    }
    cli_socket_client_call(client, cli_socket_client_send_prompt_call);
    pipe_attach_to_event_loop(client->shell_pipe, client->event_loop);
    pipe_set_callback_context(client->shell_pipe, client);
    pipe_set_data_arrived_callback(client->shell_pipe, cli_socket_client_key_input, 0);
    KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(client->event_loop, cli_socket_client_key_timeout,
                                                            KeloEventLoopTimerTypeOnce, client);
    kelo_event_loop_timer_start(timer, CLI_SOCKET_KEY_TIMEOUT_MS);
    kelo_event_loop_run(client->event_loop);
    kelo_event_loop_timer_stop(timer);
    kelo_event_loop_timer_free(timer);
    pipe_set_data_arrived_callback(client->shell_pipe, NULL, 0);
    pipe_detach_from_event_loop(client->shell_pipe);
    cli_socket_prompt_release(client->peer.address);
    /* An empty line, like no answer, is no guess. */
    bool allowed = !client->ended && client->key_state == CliSocketKeyAnswered && client->key_length != 0 &&
                   api_key_budget_check(client->peer.address, client->access.key, client->key_line, client->key_length);
    mbedtls_platform_zeroize(client->key_line, sizeof(client->key_line));
    client->key_length = 0;
    return allowed;
}

static bool cli_socket_client_check_access(CliSocketClient* client) {
    /* Asked here, not in the accept callback: opening the record may wait, and the IP thread must not. */
    if(api_access_over_cable(client->peer.netif)) {
        ip4_addr_t address;
        ip4_addr_set_u32(&address, client->peer.address);
        UsbNetwork* usb_network = kelo_record_open(RECORD_USB_NETWORK);
        client->peer.usb_lease = usb_network_is_dhcp_addr(usb_network, (const uint8_t*)&address.addr);
        kelo_record_close(RECORD_USB_NETWORK);
    }
    api_access_settings_load(&client->access, false);
    bool allowed = false;
    switch(cli_socket_access_check(&client->peer, &client->access)) {
    case CliSocketAccessPass:
        allowed = true;
        break;
    case CliSocketAccessAskKey:
        allowed = cli_socket_client_ask_key(client);
        break;
    case CliSocketAccessRefuse:
    default:
        break;
    }
    /* The key is needed only for this check. */
    mbedtls_platform_zeroize(&client->access, sizeof(client->access));
    return allowed;
}

static int32_t cli_socket_client_thread(void* context) {
    CliSocketClient* client = context;
    kelo_check(client);
    char address[IP4ADDR_STRLEN_MAX];
    cli_socket_address_text(client->peer.address, address, sizeof(address));

    /* Level-triggered: what the IP thread flagged before the loop existed (an early close) is seen. */
    client->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_subscribe_event_flag(client->event_loop, client->event_flag, KeloEventLoopEventIn,
                                         cli_socket_client_event, client);
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    pipe_set_data_arrived_callback(client->own_pipe, cli_socket_client_data_arrived, KeloEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(client->own_pipe, cli_socket_client_space_freed, KeloEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, cli_socket_client_broken, 0);

    /* The check reads the card, so it runs here and not in the IP thread's accept callback. */
    bool allowed = !client->ended && client->socket && cli_socket_client_check_access(client);
    if(allowed) {
        client->main_registry = kelo_record_open(RECORD_CLI);
        client->shell = cli_shell_alloc(cli_main_motd, NULL, client->shell_pipe, client->main_registry, NULL);
        cli_shell_free_pipe_on_exit(client->shell);
        cli_shell_start(client->shell);
        kelo_log_print_format(KeloLogLevelDebug, TAG_CLIENT, "Started for %s:%d", address, client->peer_port);
        kelo_event_loop_run(client->event_loop);
    } else if(!client->ended && client->socket) {
        kelo_log_print_format(KeloLogLevelWarn, TAG_CLIENT, "Refused %s:%d", address, client->peer_port);
        cli_socket_client_call(client, cli_socket_client_send_denied_call);
    }

    if(client->socket) {
        kelo_log_print_format(KeloLogLevelDebug, TAG_CLIENT, "Stopped for %s:%d", address, client->peer_port);
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG_CLIENT, "Stopped for %s:%d", "NULL", 0);
    }

    cli_socket_client_call(client, cli_socket_client_close_call);

    pipe_set_data_arrived_callback(client->own_pipe, NULL, 0);
    pipe_set_space_freed_callback(client->own_pipe, NULL, 0);
    pipe_set_broken_callback(client->own_pipe, NULL, 0);
    pipe_detach_from_event_loop(client->own_pipe);
    pipe_free(client->own_pipe);
    client->own_pipe = NULL;

    if(client->pending_data) {
        pbuf_free(client->pending_data);
        client->pending_data = NULL;
    }

    if(client->shell) {
        cli_shell_join(client->shell);
        cli_shell_free(client->shell);
        kelo_record_close(RECORD_CLI);
    } else {
        pipe_free(client->shell_pipe); /* no shell took it */
    }
    client->shell_pipe = NULL;

    kelo_semaphore_free(client->tcpip_semaphore);
    kelo_semaphore_free(client->tx_semaphore);
    kelo_event_loop_unsubscribe(client->event_loop, client->event_flag);
    kelo_event_flag_free(client->event_flag);
    kelo_event_loop_free(client->event_loop);
    return 0;
}

/* Every way a connection ends comes here: the thread has stopped, so its slot is given back. */
static void cli_socket_client_state(KeloThread* thread, KeloThreadState state, void* context) {
    if(state != KeloThreadStateStopped) return;
    CliSocketClient* client = context;
    bool trusted = client->trusted;
    kelo_thread_free(thread);
    free(client);
    if(!trusted) atomic_fetch_sub(&cli_socket_wifi_sessions, 1);
    atomic_fetch_sub(&cli_socket_sessions, 1);
}

/* IP thread, from the accept callback, where the arrival interface is known. The callbacks go in at
 * once: bytes and a close that arrive before the thread runs are kept for it, not dropped by the
 * stack. */
static void cli_socket_client_start(struct tcp_pcb* socket, const struct netif* netif, bool trusted) {
    kelo_check(socket);
    CliSocketClient* client = calloc(1, sizeof(CliSocketClient));
    kelo_check(client);
    client->socket = socket;
    client->peer.address = ip4_addr_get_u32(ip_2_ip4(&socket->remote_ip));
    client->peer_port = socket->remote_port;
    client->trusted = trusted;
    if(netif) {
        client->peer.netif[0] = netif->name[0];
        client->peer.netif[1] = netif->name[1];
    }
    client->event_flag = kelo_event_flag_alloc();
    client->tcpip_semaphore = kelo_semaphore_alloc(1, 0);
    client->tx_semaphore = kelo_semaphore_alloc(1, 0);
    PipeSideBundle pipes = pipe_alloc(CLI_SOCKET_PIPE_SIZE, 1);
    client->own_pipe = pipes.alices_side;
    client->shell_pipe = pipes.bobs_side;
    atomic_fetch_add(&cli_socket_sessions, 1);
    if(!trusted) atomic_fetch_add(&cli_socket_wifi_sessions, 1);

    tcp_arg(socket, client);
    tcp_err(socket, cli_socket_client_error);
    tcp_sent(socket, cli_socket_client_sent);
    tcp_recv(socket, cli_socket_client_recv);
    tcp_poll(socket, cli_socket_client_poll, CLI_SOCKET_POLL_INTERVAL);

    KeloThread* thread =
        kelo_thread_alloc_ex("CliSocketClient", CLI_SOCKET_CLIENT_STACK_SIZE, cli_socket_client_thread, client);
    kelo_thread_set_state_callback(thread, cli_socket_client_state);
    kelo_thread_set_state_context(thread, client);
    kelo_thread_start(thread);
}
