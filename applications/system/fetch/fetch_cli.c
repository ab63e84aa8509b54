/* "fetch <url> [path]". */
#include "fetch_cli.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "fetch_client.h"
#include "fetch_file_save.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_stream_buffer.h"
#include "mg_net.h"

#define TAG "Fetch"
#define FETCH_CONSOLE_BYTES 4096
#define FETCH_STATUS_DEPTH 10
#define FETCH_STATUS_WAIT_MS 200
#define FETCH_BAR_WIDTH 20

/* Shared by the command thread and the client's worker, which gets its address as callback
   context. It lives on the stack of fetch_command, so the client must be freed before that
   function returns. file stays NULL for console output and after a failed open; failed is atomic
   because both threads set it. */
typedef struct {
    KeloStreamBuffer* console;
    KeloMessageQueue* status_queue;
    FetchClient* client;
    FetchFileSave* file;
    atomic_bool failed;
} FetchCommand;

static void fetch_console_put(FetchCommand* fetch, const void* data, size_t size) {
    const uint8_t* bytes = data;
    while(size > 0) {
        /* One send may take just part of the data, so the rest is offered again. Waiting forever
           works because the command loop keeps draining the buffer until the worker is done. */
        size_t sent = kelo_stream_buffer_send(fetch->console, bytes, size, KeloWaitForever);
        bytes += sent;
        size -= sent;
    }
}

/* --- The client's callbacks, on its worker ------------------------------------------------------------- */

static void fetch_on_console_data(uint8_t* data, size_t size, void* context) {
    fetch_console_put(context, data, size);
}

static void fetch_on_file_data(uint8_t* data, size_t size, void* context) {
    FetchCommand* fetch = context;
    if(size == 0) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No data received for file write");
        return;
    }
    fetch_file_save_write(fetch->file, data, size);
}

static void fetch_on_error(const char* message, void* context) {
    FetchCommand* fetch = context;
    char line[200];
    int n = snprintf(line, sizeof(line), "\033[31mError: \033[0m%s\r\n", message);
    /* snprintf returns the length the full line would have had. A 300-character message gives 16 +
       300 + 2 = 318, so 199 bytes are sent; "HTTP status 404" gives 33 and is sent whole. */
    fetch_console_put(fetch, line, n < (int)sizeof(line) ? (size_t)n : sizeof(line) - 1);
    atomic_store(&fetch->failed, true);
}

/* Saved into a file, an error page is not what was asked for. */
static void fetch_on_file_header(uint8_t* head, size_t size, void* context) {
    struct mg_http_message hm;
    if(mg_http_parse_response((const char*)head, size, &hm) <= 0) return;
    /* A 404, for example, puts "HTTP status 404" on the console and sets failed, which makes
       fetch_command remove the file at the end. */
    if(hm.status < 200 || hm.status > 299) {
        char message[32];
        snprintf(message, sizeof(message), "HTTP status %d", hm.status);
        fetch_on_error(message, context);
    }
}

static void fetch_on_status(FetchClientStatus status, void* context) {
    FetchCommand* fetch = context;
    /* With ten updates unread this blocks the worker until the command loop takes one. */
    kelo_message_queue_put(fetch->status_queue, &status, KeloWaitForever);
}

/* --- Output -------------------------------------------------------------------------------------------- */

static void fetch_print_console(FetchCommand* fetch) {
    uint8_t chunk[256];
    size_t length;
    while((length = kelo_stream_buffer_receive(fetch->console, chunk, sizeof(chunk), 0)) > 0) {
        for(size_t i = 0; i < length; i++) {
            /* Byte 0x09 comes out as [09], while 0x1b passes unchanged, which the colour codes of
               fetch_on_error depend on. */
            uint8_t byte = chunk[i];
            /* Control bytes would drive the terminal: they are shown as hexadecimal instead. */
            if(byte == 0x0a || byte == 0x0d || byte >= 0x10) {
                putchar(byte);
            } else {
                printf(" [%02x] ", byte);
            }
        }
        fflush(stdout);
    }
}

static void fetch_print_status(const FetchClientStatus* status) {
    float speed = (float)status->speed_bytes_per_sec / 1024.0f;
    /* A total of 0 means no size to measure against: this branch shows the amount received and
       keeps a zero divisor out of the percentage below. */
    if(status->total_download_size == 0) {
        printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ", (double)speed,
               status->received_download_size / 1024);
        return;
    }
    size_t received = status->received_download_size;
    size_t total = status->total_download_size;
    int percent = (int)(received * 100 / total);
    printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [", percent);
    /* One cell stands for 100 / FETCH_BAR_WIDTH = 5 percent. With 3072 of 8192 bytes, percent is
       37 and 7 of the 20 cells are filled. */
    int filled = percent / 5;
    for(int i = 0; i < FETCH_BAR_WIDTH; i++) putchar(i < filled ? '=' : ' ');
    const char* received_unit = received < 2049 ? "B" : "kB";
    const char* total_unit = total < 2049 ? "B" : "kB";
    printf("] %8.2f kB/s, %zu%s/%zu%s        ", (double)speed, received < 2049 ? received : received / 1024,
           received_unit, total < 2049 ? total : total / 1024, total_unit);
}

static void fetch_print_usage(void) {
    printf("Usage:\r\n");
    printf("fetch <url> [path] - url: http or https address with optional port; path: file under /ext or /bkp to "
           "save the response in\r\n");
}

/* Prints on the calling thread while the client's worker fills the buffer and the queue. A path
   picks the callbacks: with one, the body goes to the file and the head is just checked; without
   one, both go to the console. */
void fetch_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    KeloString* url = kelo_string_alloc();
    KeloString* path = kelo_string_alloc();
    if(!args_read_string_and_trim(args, url)) {
        fetch_print_usage();
        kelo_string_free(path);
        kelo_string_free(url);
        return;
    }
    /* A host without a scheme gets http in front; text with :// in it is left as typed. */
    if(kelo_string_search_str(url, "://", 0) == KELO_STRING_FAILURE) {
        KeloString* full = kelo_string_alloc_printf("http://%s", kelo_string_get_cstr(url));
        kelo_string_move(url, full);
    }
    bool to_file = args_read_string_and_trim(args, path);

    FetchCommand fetch = {0};
    atomic_init(&fetch.failed, false);
    fetch.console = kelo_stream_buffer_alloc(FETCH_CONSOLE_BYTES, 1);
    fetch.status_queue = kelo_message_queue_alloc(FETCH_STATUS_DEPTH, sizeof(FetchClientStatus));
    fetch.client = fetch_client_alloc();
    fetch_client_set_context(fetch.client, &fetch);
    fetch_client_set_callback_error(fetch.client, fetch_on_error);
    bool ready = true;
    if(to_file) {
        fetch.file = fetch_file_save_alloc(kelo_string_get_cstr(path));
        if(!fetch.file) {
            printf("\033[31mError: Failed to open file %s\r\n\033[0m", kelo_string_get_cstr(path));
            /* Skips the transfer but not the shared cleanup below; the file callbacks set next
               never run with a NULL file. */
            ready = false;
        }
        fetch_client_set_callback_raw_data(fetch.client, fetch_on_file_data);
        fetch_client_set_callback_header(fetch.client, fetch_on_file_header);
        fetch_client_set_callback_status(fetch.client, fetch_on_status);
    } else {
        fetch_client_set_callback_raw_data(fetch.client, fetch_on_console_data);
        fetch_client_set_callback_header(fetch.client, fetch_on_console_data);
    }

    if(ready) {
        static const char spinner[] = {'|', '/', '-', '\\'};
        size_t spin = 0;
        bool data_seen = false;
        bool interrupted = false;
        fetch_client_run(fetch.client, kelo_string_get_cstr(url));
        /* Output can outlive the transfer, so the loop also runs until the console buffer is
           empty. */
        while(!fetch_client_is_processing_done(fetch.client) || kelo_stream_buffer_bytes_available(fetch.console)) {
            /* ETX is the byte Ctrl+C sends. The abort is requested once and the loop goes on,
               because the worker may be blocked on a full buffer or queue and needs it drained to
               finish. Setting failed gets the partial file removed. */
            if(!interrupted && cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
                interrupted = true;
                atomic_store(&fetch.failed, true);
                fetch_client_forced_done(fetch.client);
            }
            FetchClientStatus status;
            /* In console mode no status callback is set, so this wait times out and the turn goes
               on to the buffer. */
            if(kelo_message_queue_get(fetch.status_queue, &status, FETCH_STATUS_WAIT_MS) == KeloStatusOk) {
                data_seen = true;
                fetch_print_status(&status);
                fflush(stdout);
            } else if(kelo_stream_buffer_bytes_available(fetch.console)) {
                if(!data_seen) printf("\r                      \r");
                data_seen = true;
                fetch_print_console(&fetch);
            } else if(!data_seen) {
                printf("\rWaiting... %c", spinner[spin++ % sizeof(spinner)]);
                fflush(stdout);
            }
        }
        /* Progress and messages still queued when the worker ended. */
        FetchClientStatus status;
        while(kelo_message_queue_get(fetch.status_queue, &status, 0) == KeloStatusOk) fetch_print_status(&status);
        fetch_print_console(&fetch);
        printf("\r\n");
        if(to_file) {
            if(atomic_load(&fetch.failed)) {
                fetch_file_save_remove(fetch.file);
                printf("\33[31mError: Failed to save file to %s\r\n\33[0m", kelo_string_get_cstr(path));
            } else {
                printf("\033[32mFile successfully saved to %s\r\n\033[0m", kelo_string_get_cstr(path));
            }
        }
    }
    if(fetch.file) fetch_file_save_free(fetch.file);
    /* The client goes before the queue and the buffer that its callbacks write to. */
    fetch_client_free(fetch.client);
    kelo_message_queue_free(fetch.status_queue);
    kelo_stream_buffer_free(fetch.console);
    kelo_string_free(path);
    kelo_string_free(url);
}
