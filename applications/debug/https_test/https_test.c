/*
 * Makes one HTTP request with Mongoose on the app's own thread and logs what happens. The handler
 * runs inside mg_mgr_poll: the connect event sets up TLS and sends the request, and the reply, an
 * error or the close sets the done flag. The main loop polls until that flag or the exit flag is
 * set, then frees the manager before the network and the app state.
 */
#include "https_test.h"

#include <mg_net.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "net_glue.h"
#include "network.h"

#define TAG "HttpsTest"

/* The longest one poll waits when nothing arrives, so an Exit is noticed after about a second at
   worst. */
#define HTTPS_TEST_POLL_MS 1000

typedef struct {
    Network* network;
    struct mg_mgr mgr;
    bool done;
    volatile bool exit; /* set by the loader's Exit, seen between polls */
} HttpTestApp;

static void http_test_on_connect(struct mg_connection* c, HttpTestApp* app) {
    const struct mg_str host = mg_url_host(HTTPS_TEST_URL);
    if(mg_url_is_ssl(HTTPS_TEST_URL)) {
        struct mg_str ca = mg_file_read(http_fs_get(), HTTPS_TEST_CA_BUNDLE);
        /* A missing and an empty bundle both end here. Without a CA there is nothing to check the
           server against, so the connection is closed before a request is sent. */
        if(ca.len == 0) {
            free((void*)ca.buf);
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read CA bundle from %s", HTTPS_TEST_CA_BUNDLE);
            c->is_closing = true;
            app->done = true;
            return;
        }
        struct mg_tls_opts opts = {.ca = ca, .name = host};
        mg_tls_init(c, &opts);
        free((void*)ca.buf);
    }
    const struct mg_str path = mg_url_uri(HTTPS_TEST_URL);
    /* The parts are slices of the URL without a terminator, hence %.*s with a length. HTTP/1.0
       asks for a single reply with no connection kept alive. */
    mg_printf(c, "GET %.*s HTTP/1.0\r\nHost: %.*s\r\n\r\n", (int)path.len, path.buf, (int)host.len, host.buf);
}

static void http_test_mg_handler(struct mg_connection* c, int ev, void* ev_data) {
    HttpTestApp* app = c->fn_data;
    switch(ev) {
    case MG_EV_CONNECT:
        http_test_on_connect(c, app);
        break;
    case MG_EV_TLS_HS:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "TLS handshake successful");
        break;
    case MG_EV_HTTP_MSG: {
        const struct mg_http_message* hm = ev_data;
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Data received: %.*s", (int)hm->message.len, hm->message.buf);
        /* Draining sends what is still buffered and then closes the connection. */
        c->is_draining = true;
        app->done = true;
        break;
    }
    case MG_EV_ERROR:
        kelo_log_print_format(KeloLogLevelError, TAG, "Error occurred: %s", (const char*)ev_data);
        app->done = true;
        break;
    case MG_EV_CLOSE:
        /* A server that closes without a reply or an error would leave the test waiting for good. */
        app->done = true;
        break;
    default:
        break;
    }
}

static bool https_test_signal(uint32_t signal, void* argument, void* context) {
    (void)argument;
    HttpTestApp* app = context;
    if(signal != KeloSignalExit) return false;
    app->exit = true;
    return true;
}

int32_t https_test_app(void* args) {
    (void)args;
    HttpTestApp* app = calloc(1, sizeof(HttpTestApp));
    kelo_check(app);
    kelo_thread_set_signal_callback(kelo_thread_get_current(), https_test_signal, app);
    app->network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(app->network);
    mg_mgr_init(&app->mgr);
    kelo_check(mg_http_connect(&app->mgr, HTTPS_TEST_URL, http_test_mg_handler, app));
    while(!app->done && !app->exit) mg_mgr_poll(&app->mgr, HTTPS_TEST_POLL_MS);
    /* Freeing the manager closes an open connection, which calls the handler once more with
       MG_EV_CLOSE; the app must still exist here. */
    mg_mgr_free(&app->mgr);
    network_deinit_current_thread(app->network);
    kelo_record_close(RECORD_NETWORK);
    /* The callback writes to the app, so it is taken off before the free. */
    kelo_thread_set_signal_callback(kelo_thread_get_current(), NULL, NULL);
    free(app);
    return 0;
}
