/*
 * Sends UDP datagrams from a worker thread to one host in the device's own network, while the back
 * display shows both addresses and the front one an image. The main thread checks the connection
 * once, fills in the target and the label, and only then starts the worker, which shares the
 * application's structure with it. Back posts an event that raises the stop flag and ends the
 * loop. The teardown joins the worker before it releases what the worker uses.
 */
#include "wifi_adaptive_test.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "gui.h"
#include "image.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "label.h"
#include "lwip/sockets.h"
#include "network.h"
#include "wifi.h"

#define TAG "WifiAdaptiveTest"

#define WIFI_ADAPTIVE_TEST_BUFFER_SIZE 977U
#define WIFI_ADAPTIVE_TEST_TARGET_OCTET 50U
#define WIFI_ADAPTIVE_TEST_PORT 5000U
#define WIFI_ADAPTIVE_TEST_STACK 4096U
#define WIFI_ADAPTIVE_TEST_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.image"

typedef enum {
    WifiAdaptiveTestCustomEventExit = 1,
} WifiAdaptiveTestCustomEvent;

/* Shared by both threads: the worker reads the buffer and the target, which no longer change once
   it runs, and polls the stop flag. */
typedef struct {
    KeloThread* worker_thread;
    KeloEventLoop* event_loop;
    Gui* gui;
    Label* label;
    uint8_t send_buf[WIFI_ADAPTIVE_TEST_BUFFER_SIZE];
    WifiIpv4 local_addr;
    WifiIpv4 remote_addr;
    /* Goes from false to true once and is not reset. volatile makes the worker's loop read it
       again on each pass instead of keeping an old value. */
    volatile bool stop_worker;
    Image* image_front;
} WifiAdaptiveTest;

/* Ends on the stop flag, but also by itself when the socket cannot be made or a send fails; the
   screen then stays as it is until the user leaves. The thread is set up for the network before
   its first socket call and taken down after the socket is closed. */
static int32_t wifi_adaptive_test_worker(void* context) {
    WifiAdaptiveTest* app = context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Worker started");
    Network* network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    int sock = lwip_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if(sock < 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to create socket: %s", strerror(errno));
    } else {
        struct sockaddr_in target = {0};
        target.sin_family = AF_INET;
        target.sin_port = lwip_htons(WIFI_ADAPTIVE_TEST_PORT);
        /* Copied byte by byte without swapping: the first octet is stored first, as the label
           prints it, and that is already network order. The port above is a number and does need
           lwip_htons. */
        memcpy(&target.sin_addr.s_addr, app->remote_addr.bytes, sizeof(app->remote_addr.bytes));
        /* Checked before each datagram, so a stop takes effect once the send under way has
           returned. */
        while(!app->stop_worker) {
            /* Each call sends one datagram. Its 977 bytes plus 28 of IPv4 and UDP headers make
               1005, below the usual Ethernet limit of 1500, so it needs no fragmenting there. */
            if(lwip_sendto(sock, app->send_buf, sizeof(app->send_buf), 0, (const struct sockaddr*)&target,
                           sizeof(target)) < 0) {
                kelo_log_print_format(KeloLogLevelError, TAG, "UDP tx error: %s", strerror(errno));
                break;
            }
        }
        lwip_close(sock);
    }
    network_deinit_current_thread(network);
    kelo_record_close(RECORD_NETWORK);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Worker stopped");
    return 0;
}

/* GUI thread, lock held. */
static bool wifi_adaptive_test_input_callback(const InputEvent* event, void* context) {
    WifiAdaptiveTest* app = context;
    /* Other input is reported as not handled. Only the short Back is taken, and it just posts an
       event, since stopping is left to the event loop. */
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    kelo_event_loop_set_custom_event(app->event_loop, WifiAdaptiveTestCustomEventExit);
    return true;
}

static void wifi_adaptive_test_custom_event(uint32_t events, void* context) {
    WifiAdaptiveTest* app = context;
    if(events & WifiAdaptiveTestCustomEventExit) {
        app->stop_worker = true;
        kelo_event_loop_stop(app->event_loop);
    }
}

static WifiAdaptiveTest* wifi_adaptive_test_alloc(void) {
    WifiAdaptiveTest* app = calloc(1, sizeof(WifiAdaptiveTest));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_set_custom_event_callback(app->event_loop, wifi_adaptive_test_custom_event, app);
    app->gui = kelo_record_open(RECORD_GUI);
    /* Only allocated here; it cannot start until wifi_adaptive_test_start knows the target
       address. */
    app->worker_thread = kelo_thread_alloc_ex("WifiAdaptiveTestWorker", WIFI_ADAPTIVE_TEST_STACK,
                                              wifi_adaptive_test_worker, app);
    for(size_t i = 0; i < sizeof(app->send_buf); i++) app->send_buf[i] = (uint8_t)(i % 255U);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, wifi_adaptive_test_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text(app->label, "Waiting for Wifi ...");
    app->image_front = image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, WIFI_ADAPTIVE_TEST_IMAGE);
    gui_unlock(app->gui);
    return app;
}

/* Looks at the connection a single time, which is why the text asks for a restart after
   connecting. The query is made before the GUI lock is taken, and info is used only when the
   status is WifiStatusOk. Of the three outcomes, only a connected state starts the worker. */
static void wifi_adaptive_test_start(WifiAdaptiveTest* app, Wifi* wifi) {
    WifiInfo info;
    const WifiStatus status = wifi_get_info(wifi, &info);
    gui_lock(app->gui);
    if(status != WifiStatusOk) {
        label_set_text_fmt(app->label, "Wifi error: %d", (int)status);
    } else if(info.state == WifiStateConnected) {
        app->local_addr = info.ip_config.ip4.address;
        app->remote_addr = app->local_addr;
        /* Keeps the first three octets of the device's address and replaces the last: a device
           ending in 7 sends to the host ending in 50. */
        app->remote_addr.bytes[3] = WIFI_ADAPTIVE_TEST_TARGET_OCTET;
        const uint8_t* l = app->local_addr.bytes;
        const uint8_t* r = app->remote_addr.bytes;
        label_set_text_fmt(app->label,
                           "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu", l[0], l[1],
                           l[2], l[3], r[0], r[1], r[2], r[3]);
        /* This branch returns by itself, so it unlocks here; the worker is started only after the
           lock is released. */
        gui_unlock(app->gui);
        /* The target must be complete by now, because the worker copies it once, before its
           sending loop. */
        kelo_thread_start(app->worker_thread);
        return;
    } else {
        label_set_text(app->label, "Please connect to AP\nand restart the app");
    }
    gui_unlock(app->gui);
}

static void wifi_adaptive_test_free(WifiAdaptiveTest* app) {
    /* The loader's Exit stops the loop without the custom event: the worker is told here too. */
    app->stop_worker = true;
    /* Must stay ahead of the free below: a worker still sending would read its buffer and the stop
       flag from released memory. */
    kelo_thread_join(app->worker_thread);
    kelo_thread_free(app->worker_thread);
    gui_lock(app->gui);
    /* Removed before the event loop is freed, as the callback posts to that loop. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), wifi_adaptive_test_input_callback);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    kelo_event_loop_free(app->event_loop);
    /* Opened in wifi_adaptive_test_app rather than in the alloc function, yet closed here with the
       rest. */
    kelo_record_close(RECORD_WIFI);
    kelo_record_close(RECORD_GUI);
    free(app);
}

int32_t wifi_adaptive_test_app(void* args) {
    (void)args;
    WifiAdaptiveTest* app = wifi_adaptive_test_alloc();
    Wifi* wifi = kelo_record_open(RECORD_WIFI);
    wifi_adaptive_test_start(app, wifi);
    kelo_event_loop_run(app->event_loop);
    wifi_adaptive_test_free(app);
    return 0;
}
