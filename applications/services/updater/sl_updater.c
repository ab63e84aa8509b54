/*
 * Moves through a boot loader's text menu as a state machine driven by received text. The receive
 * interrupt puts bytes into a stream buffer; the event loop callback gathers them in one string,
 * and the handler for the current state looks there for its prompt, answers and sets the next
 * state. During the upload the same string feeds Kermit, which reads the image and writes to the
 * port through two callbacks. A watchdog timer ends a silent run, and a tick reports install
 * progress. The state left when the loop stops decides the result.
 */
#include "sl_updater.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_power.h"
#include "kelo_hal_serial.h"
#include "kelo_hal_serial_control.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_stream_buffer.h"
#include "kermit.h"
#include "storage.h"

#define TAG "SlUpdater"

#define SL_UPDATER_RX_BUFFER_SIZE 512U
#define SL_UPDATER_IDLE_TIMEOUT_MS 3000U
#define SL_UPDATER_TICK_MS 100U
#define SL_UPDATER_BOOT_BAUD_RATE 115200U
#define SL_UPDATER_AUTO_BAUD_TIMEOUT_MS 13000U
#define SL_UPDATER_IMAGE_TYPE_DELAY_MS 10U
#define SL_UPDATER_KERMIT_TIMEOUT_S 2U

/* One transfer rate: the key that selects it in the boot loader's menu, and the rate this side's
   port is then set to. */
typedef struct {
    const char* choice;
    uint32_t baud_rate;
} SlUpdaterBaudRate;

/* Indexed by the throttle, fastest first, while the menu keys follow the boot loader's own
   numbering. Throttle 0 sends "4" for 921600, throttle 3 sends "5" for 115200 and throttle 5 sends
   "0" for 9600. The array size is tied to the highest throttle, which sl_update_inner_run checks
   before the index is used. */
static const SlUpdaterBaudRate sl_updater_baudrate[SL_UPDATER_BAUD_THROTTLE_MAX + 1U] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

struct SlUpdater {
    KeloEventLoop* event_loop;
    KeloStreamBuffer* rx_buffer;
    /* Text received but not yet matched by a state. It grows across receive passes until a prompt
       is taken from it or Kermit consumes it. */
    KeloString* rx_string;
    /* Borrowed from the caller of sl_update_probe for that one run and NULL otherwise;
       sl_updater_free must not free it. */
    KeloString* bootloader_version;
    /* Set only while a run holds the port, so a non-NULL value also marks a run in progress: a
       second run and sl_updater_free both check it. */
    KeloHalSerialHandle* serial_handle;
    KeloEventLoopTimer* idle_timer;
    uint32_t idle_interval; /* ticks: the watchdog's interval as last set (its start may not be applied yet) */
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    /* Set by the receive interrupt when the buffer had no room: the dialogue lost bytes. */
    atomic_bool rx_overflow;
};

static void sl_updater_report(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
    if(updater->progress_callback) updater->progress_callback(phase, percent, updater->progress_callback_context);
}

static void sl_updater_send(SlUpdater* updater, const char* text) {
    kelo_hal_serial_tx(updater->serial_handle, (const uint8_t*)text, strlen(text), KeloWaitForever);
}

/* ---- Kermit io ---- */

static size_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* updater = context;
    size_t got = storage_file_read(updater->firmware_file, buffer, length);
    uint64_t position = storage_file_tell(updater->firmware_file);
    uint64_t size = storage_file_size(updater->firmware_file);
    /* The position is taken after the read, so the report includes this chunk. Dividing by size +
       1 avoids a division by zero for an empty file and keeps the result below 100: with 999
       bytes, position 500 gives 50 and position 999 gives 99. */
    sl_updater_report(updater, SlUpdaterProgressPhaseUploading, (uint8_t)(position * 100U / (size + 1U)));
    return got;
}

static size_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    SlUpdater* updater = context;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Sending %d bytes", (int)length);
    kelo_hal_serial_tx(updater->serial_handle, buffer, length, KeloWaitForever);
    return length;
}

/* ---- receive path ---- */

static void sl_updater_serial_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context) {
    SlUpdater* updater = context;
    if(!(event & KeloHalSerialRxEventData)) return;
    /* Drains everything the port holds, because one event may stand for several bytes. The zero
       timeout on the send matters here: an interrupt cannot wait for the loop to make room. */
    while(kelo_hal_serial_rx_available(handle)) {
        uint8_t byte = kelo_hal_serial_rx(handle);
        /* A full buffer loses the byte; the loop ends the run instead of the device halting here. */
        if(kelo_stream_buffer_send(updater->rx_buffer, &byte, 1, 0) != 1) atomic_store(&updater->rx_overflow, true);
    }
}

/* Takes the text X out of rx_string: true (and the string cleared) when it was there. */
static bool sl_updater_take(SlUpdater* updater, const char* text) {
    /* On a miss the string is kept, so a prompt split over two receive passes, "Enter" and then "
       'U'", is still found on the second. On a hit everything goes, including text after the
       prompt, so an old prompt cannot satisfy a later state. */
    if(kelo_string_search_str(updater->rx_string, text, 0) == KELO_STRING_FAILURE) return false;
    kelo_string_reset(updater->rx_string);
    return true;
}

static void sl_updater_stop(SlUpdater* updater) {
    kelo_event_loop_stop(updater->event_loop);
}

/* Probe: the version text counts once a carriage return followed it. */
static bool sl_updater_take_version(SlUpdater* updater) {
    size_t start = kelo_string_search_str(updater->rx_string, "BootLoader Version", 0);
    if(start == KELO_STRING_FAILURE) return false;
    size_t end = kelo_string_search_rchar(updater->rx_string, '\r', 0);
    /* A last carriage return that lies before the version text belongs to an earlier line, so the
       version line is still arriving. With "\r\nBootLoader Version 1.0\r" start is 2 and end is
       24, and the 22 characters between them are kept. */
    if(end == KELO_STRING_FAILURE || end < start) return false;
    kelo_string_mid(updater->rx_string, start, end - start);
    kelo_string_set(updater->bootloader_version, updater->rx_string);
    kelo_string_reset(updater->rx_string);
    return true;
}

static void sl_updater_change_baud_rate(SlUpdater* updater) {
    const SlUpdaterBaudRate* row = &sl_updater_baudrate[updater->baud_throttle];
    sl_updater_send(updater, row->choice);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "UART Baud Rate speed request sent: %s", row->choice);
    /* The menu key has to leave at the old rate. Switching the port before the last bit is out
       would garble the key, and the boot loader would not get the choice. */
    kelo_hal_serial_tx_wait_complete(updater->serial_handle, KeloWaitForever);
    kelo_hal_serial_set_baud_rate(updater->serial_handle, row->baud_rate);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Reference baud set %ld",
                          (long)kelo_hal_serial_get_baud_rate(updater->serial_handle));
    /* The letter U is 0x55, whose alternating bits make it suitable for measuring a rate. The port
       then measures the same pattern coming back from the other side, blocking this thread for up
       to 13 seconds. A failure is only logged; the caller moves on to the next state either way. */
    sl_updater_send(updater, "U");
    if(kelo_hal_serial_set_auto_baud_rate(updater->serial_handle, KeloHalSerialAutoBaudRateMode0x55Frame,
                                          SL_UPDATER_AUTO_BAUD_TIMEOUT_MS)) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Baud rate auto set %ld",
                              (long)kelo_hal_serial_get_baud_rate(updater->serial_handle));
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "Baud rate auto set failed");
    }
}

static void sl_updater_kermit_step(SlUpdater* updater) {
    if(kermit_is_active(updater->kermit)) {
        size_t size = kelo_string_size(updater->rx_string);
        /* The string can be empty here when a pass brought nothing but NUL bytes, which the
           receive callback drops. That is no error, so Kermit is not fed and the transfer goes on. */
        bool ok = size == 0 || kermit_feed_serial_data(updater->kermit,
                                                       (const uint8_t*)kelo_string_get_cstr(updater->rx_string), size);
        kelo_string_reset(updater->rx_string);
        if(!ok) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Kermit error");
            sl_updater_stop(updater);
        }
        return;
    }
    /* Reached on the first receive pass after the transfer has ended. The text of that pass is not
       cleared, so the beginning of the install verdict stays in rx_string for the next state. */
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Kermit upload complete");
    updater->bootloader_state = Si917BootloaderStateWaitInstall;
    sl_updater_report(updater, SlUpdaterProgressPhaseAwaitingInstall, 0);
}

/* Handles one state per receive pass. A state whose prompt has not arrived returns without a
   change and is tried again when more bytes come in, so no state waits or blocks for its prompt. */
static void sl_updater_handle_rx(SlUpdater* updater) {
    bool stack = updater->is_stack_image;
    switch(updater->bootloader_state) {
    case Si917BootloaderStateInit:
        if(!sl_updater_take(updater, "Enter 'U'")) return;
        sl_updater_send(updater, "U");
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Leader sent: %c", 'U');
        updater->bootloader_state = Si917BootloaderStateBoot;
        return;
    case Si917BootloaderStateBoot:
        /* Setting the state is enough to record a successful probe. The loop itself is stopped by
           the next received bytes, or by the watchdog if the line falls silent, and the result is
           true in both cases. */
        if(updater->bootloader_mode == Si917BootloaderModeProbe && sl_updater_take_version(updater)) {
            kelo_log_print_format(KeloLogLevelInfo, TAG, "Probe success");
            updater->bootloader_state = Si917BootloaderStateInstallSuccess;
            return;
        }
        if(!sl_updater_take(updater, "Change UART Baud Rate\r\n")) return;
        sl_updater_send(updater, "b");
        kelo_log_print_format(KeloLogLevelInfo, TAG, "UART Baud Rate change request sent: %c", 'b');
        updater->bootloader_state = Si917BootloaderStateChangeBaudRate;
        return;
    case Si917BootloaderStateChangeBaudRate:
        if(!sl_updater_take(updater, "5 115200\r\n")) return;
        sl_updater_change_baud_rate(updater);
        updater->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        return;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        /* Sent before the check, so every pass in this state sends another leader until the
           confirmation is found, including the pass that finds it. */
        sl_updater_send(updater, "U");
        kelo_log_print_format(KeloLogLevelInfo, TAG, "New Leader sent: %c", 'U');
        if(!sl_updater_take(updater, "Baud Rate was updated successfully!")) return;
        kelo_log_print_format(KeloLogLevelInfo, TAG, "BL baud rate set to %ld",
                              (long)sl_updater_baudrate[updater->baud_throttle].baud_rate);
        updater->bootloader_state = Si917BootloaderStateSetImageType;
        return;
    case Si917BootloaderStateSetImageType: {
        if(!sl_updater_take(updater, "Enter Next Command")) return;
        /* Holds up the loop between the prompt and the answer; bytes that arrive meanwhile wait in
           rx_buffer. */
        kelo_delay_ms(SL_UPDATER_IMAGE_TYPE_DELAY_MS);
        const char* type = stack ? "B" : "4";
        sl_updater_send(updater, type);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Image type set to: %c", type[0]);
        updater->bootloader_state = Si917BootloaderStateSetImageSlot;
        return;
    }
    case Si917BootloaderStateSetImageSlot: {
        if(!sl_updater_take(updater, stack ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) return;
        /* The two prompts accept different ranges, 0-f for the wireless image and 1-f for the M4
           image, and the lowest number of each is used. */
        const char* slot = stack ? "0" : "1";
        sl_updater_send(updater, slot);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Image slot set to: %c", slot[0]);
        updater->bootloader_state = Si917BootloaderStateKermitInit;
        return;
    }
    case Si917BootloaderStateKermitInit:
        /* The texts must match the boot loader's output exactly, including the space that ends the
           NWP prompt. */
        if(!sl_updater_take(updater, stack ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return;
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Kermit init");
        /* Moves on before Kermit starts, so replies to its first packet are handled as Kermit
           data. If the start fails, the state stays at the upload, which is not a success, and the
           run returns false. */
        updater->bootloader_state = Si917BootloaderStateKermitSend;
        if(!kermit_start(updater->kermit, SL_UPDATER_KERMIT_TIMEOUT_S)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Kermit error");
            sl_updater_stop(updater);
        }
        return;
    case Si917BootloaderStateKermitSend:
        sl_updater_kermit_step(updater);
        return;
    case Si917BootloaderStateWaitInstall:
        /* The verdict is stored in the state before the loop stops, because sl_update_inner_run
           reads nothing else from the dialogue once the loop has returned. */
        if(sl_updater_take(updater, "Upgradation Successful")) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Install success");
            updater->bootloader_state = Si917BootloaderStateInstallSuccess;
            sl_updater_stop(updater);
        } else if(sl_updater_take(updater, "Upgradation Failed")) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Install failed");
            updater->bootloader_state = Si917BootloaderStateInstallFail;
            sl_updater_stop(updater);
        }
        return;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Stopping event loop, state: %d", (int)updater->bootloader_state);
        sl_updater_stop(updater);
        return;
    default:
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid state: %d", (int)updater->bootloader_state);
        sl_updater_stop(updater);
        return;
    }
}

static void sl_updater_rx_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    SlUpdater* updater = context;
    if(atomic_load(&updater->rx_overflow)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Receive overflow");
        /* The unread bytes stay in the buffer and could call this function again, so the
           subscription is dropped along with the stop. The next run empties the buffer and
           subscribes again. */
        kelo_event_loop_unsubscribe(updater->event_loop, (KeloEventLoopObject*)updater->rx_buffer);
        sl_updater_stop(updater);
        return;
    }
    /* Any received data restarts the watchdog, with whichever interval is in force: the short idle
       one, or the install timeout once the timer callback has switched to it. */
    kelo_event_loop_timer_start(updater->idle_timer, updater->idle_interval);
    char chunk[64];
    size_t got;
    /* Reads until the buffer is empty without waiting. One byte of the chunk is held back for the
       terminator, so a pass takes at most 63 bytes. */
    while((got = kelo_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk) - 1U, 0)) > 0) {
        /* NUL carries nothing in the menu or in Kermit packets, and would cut the text short. */
        size_t kept = 0;
        for(size_t i = 0; i < got; i++) {
            /* Compacts in place, which works because the write index never passes the read index:
               'O', NUL, 'K' becomes "OK" with kept at 2. */
            if(chunk[i] != 0) chunk[kept++] = chunk[i];
        }
        chunk[kept] = 0;
        kelo_string_cat_str(updater->rx_string, chunk);
    }
    sl_updater_handle_rx(updater);
}

static void sl_updater_idle_timer_callback(void* context) {
    SlUpdater* updater = context;
    uint32_t install_interval = kelo_ms_to_ticks(updater->install_timeout_seconds * 1000U);
    /* The first silence after the upload does not end the run but grants the longer install
       timeout. With 60 seconds configured, a silent install is given up after about 63 seconds: 3
       for the idle interval, then 60. Once the intervals are equal, the next expiry falls through
       to the stop. */
    if(updater->bootloader_state == Si917BootloaderStateWaitInstall && updater->idle_interval != install_interval) {
        updater->idle_interval = install_interval;
        kelo_event_loop_timer_start(updater->idle_timer, install_interval);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Setting install timeout to %d seconds",
                              (int)updater->install_timeout_seconds);
        return;
    }
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Watchdog expired");
    sl_updater_stop(updater);
}

static void sl_updater_tick(void* context) {
    SlUpdater* updater = context;
    if(updater->bootloader_state != Si917BootloaderStateWaitInstall) return;
    uint32_t interval = updater->idle_interval;
    /* Progress is reported only after the watchdog has switched to the install timeout; until then
       the remaining time refers to the idle interval. The zero test protects the division below. */
    if(interval == 0 || interval != kelo_ms_to_ticks(updater->install_timeout_seconds * 1000U)) return;
    uint32_t remaining = kelo_event_loop_timer_get_remaining_time(updater->idle_timer);
    /* A remaining time above the interval counts as no progress instead of wrapping around. With
       an interval of 60000 ticks and 45000 remaining, 15000 have elapsed and 25 percent is
       reported. Received text restarts the timer, so the percentage can fall back to 0. */
    uint32_t elapsed = remaining < interval ? interval - remaining : 0;
    sl_updater_report(updater, SlUpdaterProgressPhaseAwaitingInstall, (uint8_t)((uint64_t)elapsed * 100U / interval));
}

/* ---- life cycle ---- */

SlUpdater* sl_updater_alloc(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Starting");
    SlUpdater* updater = malloc(sizeof(SlUpdater));
    /* The zeroed fields carry meaning: no serial handle means no run is active, and no progress
       callback means reports are skipped. */
    memset(updater, 0, sizeof(*updater));
    updater->event_loop = kelo_event_loop_alloc();
    updater->rx_buffer = kelo_stream_buffer_alloc(SL_UPDATER_RX_BUFFER_SIZE, 1);
    updater->rx_string = kelo_string_alloc();
    const kermit_io_t io = {.src_file_read = kermit_src_file_read, .comms_send = kermit_comms_send};
    updater->kermit = kermit_alloc(&io, updater);
    updater->storage = kelo_record_open(RECORD_STORAGE);
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->idle_timer = kelo_event_loop_timer_alloc(updater->event_loop, sl_updater_idle_timer_callback,
                                                      KeloEventLoopTimerTypePeriodic, updater);
    kelo_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, KeloEventLoopEventIn,
                                            sl_updater_rx_callback, updater);
    kelo_event_loop_tick_set(updater->event_loop, kelo_ms_to_ticks(SL_UPDATER_TICK_MS), sl_updater_tick, updater);
    atomic_init(&updater->rx_overflow, false);
    return updater;
}

void sl_updater_free(SlUpdater* updater) {
    kelo_check(updater);
    /* Freeing during a run would leave the receive interrupt with a dead context, so it counts as
       a broken contract. */
    kelo_check(!updater->serial_handle);
    kelo_event_loop_tick_set(updater->event_loop, 0, NULL, NULL);
    /* After a run that ended in an overflow the subscription is already gone. Otherwise it has to
       go before the buffer and the loop it connects are freed. */
    if(kelo_event_loop_is_subscribed(updater->event_loop, (KeloEventLoopObject*)updater->rx_buffer)) {
        kelo_event_loop_unsubscribe(updater->event_loop, (KeloEventLoopObject*)updater->rx_buffer);
    }
    kelo_event_loop_timer_free(updater->idle_timer);
    storage_file_free(updater->firmware_file);
    kelo_record_close(RECORD_STORAGE);
    kermit_free(updater->kermit);
    kelo_string_free(updater->rx_string);
    kelo_stream_buffer_free(updater->rx_buffer);
    kelo_event_loop_free(updater->event_loop);
    free(updater);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Stopped");
}

/* A NULL callback turns the reports off. The callback runs on the thread that called
   sl_updater_run, inside the event loop, so a slow one delays the dialogue. */
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    kelo_check(updater);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

static bool sl_update_inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t baud_throttle) {
    kelo_check(baud_throttle <= SL_UPDATER_BAUD_THROTTLE_MAX);
    kelo_check(!updater->serial_handle);
    updater->baud_throttle = baud_throttle;
    kermit_reset_state(updater->kermit);
    kelo_string_reset(updater->rx_string);
    /* Leftovers of an earlier run are cleared while the port is still unclaimed, so the interrupt
       cannot set the flag or add bytes in between. */
    atomic_store(&updater->rx_overflow, false);
    kelo_stream_buffer_reset(updater->rx_buffer);
    if(!kelo_event_loop_is_subscribed(updater->event_loop, (KeloEventLoopObject*)updater->rx_buffer)) {
        kelo_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, KeloEventLoopEventIn,
                                                sl_updater_rx_callback, updater);
    }
    updater->idle_interval = kelo_ms_to_ticks(SL_UPDATER_IDLE_TIMEOUT_MS);
    kelo_event_loop_timer_start(updater->idle_timer, updater->idle_interval);
    updater->bootloader_mode = mode;
    updater->bootloader_state = Si917BootloaderStateInit;

    updater->serial_handle = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart2);
    kelo_check(updater->serial_handle);
    kelo_hal_serial_init(updater->serial_handle, SL_UPDATER_BOOT_BAUD_RATE);
    /* Reception is running before the co-processor is reset, so its first prompt is not missed. */
    kelo_hal_serial_set_rx_callback(updater->serial_handle, sl_updater_serial_rx_callback, updater);
    kelo_hal_serial_async_rx_start(updater->serial_handle, false);

    kelo_hal_power_reset_917(true);
    const uint8_t wake = 0;
    kelo_hal_serial_tx(updater->serial_handle, &wake, 1, KeloWaitForever);

    /* Blocks until a handler, the watchdog or an error path stops the loop. */
    kelo_event_loop_run(updater->event_loop);

    kelo_event_loop_timer_stop(updater->idle_timer);
    kelo_hal_power_reset_917(false);
    /* The interrupt is silenced and detached before the port is released, and the handle is
       cleared last, which permits the next run or sl_updater_free. */
    kelo_hal_serial_async_rx_stop(updater->serial_handle);
    kelo_hal_serial_set_rx_callback(updater->serial_handle, NULL, NULL);
    kelo_hal_serial_control_release(updater->serial_handle);
    updater->serial_handle = NULL;
    /* Lost bytes void the run even when the success text was seen. */
    return updater->bootloader_state == Si917BootloaderStateInstallSuccess && !atomic_load(&updater->rx_overflow);
}

bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
                    uint8_t baud_throttle) {
    kelo_check(updater);
    kelo_check(firmware_path);
    if(!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open firmware file");
        storage_file_close(updater->firmware_file);
        return false;
    }
    /* Both values are read by the state handler and the watchdog during the run, so they have to
       be set before it starts. */
    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    bool result = sl_update_inner_run(updater, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(updater->firmware_file);
    return result;
}

bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, KeloString* version_out) {
    kelo_check(updater);
    kelo_check(version_out);
    updater->bootloader_version = version_out;
    bool result = sl_update_inner_run(updater, Si917BootloaderModeProbe, baud_throttle);
    /* The caller's string may not outlive this call, so the pointer is dropped as soon as the run
       is over. */
    updater->bootloader_version = NULL;
    return result;
}
