/* The Matter switch service: calls, the stack's start, frames both ways and the response time-out. */
#include <stdlib.h>
#include <string.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_rtc.h"
#include "kelo_hal_version.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "matter_i.h"

/* Turns blocking calls from client threads into work for one service thread, which exchanges
   fixed-size frames with the co-processor. A caller takes the api_semaphore turn, copies its
   message into the single api_message slot, raises MatterCustomEventRequest and sleeps on its
   lock. The service thread runs the handler for the message type and either ends the call at once
   or arms timeout_timer until a matching frame comes through rx_queue. matter_api_end closes the
   call in both cases and passes the turn on. A link Ok uses the same slot and turn to start the
   stack. */
#define TAG MATTER_TAG

/* The bit a caller sleeps on; matter_api_end sets it after the result has been written. */
#define MATTER_LOCK_DONE 1U

/* Separate bits, because one run of matter_custom_event_callback can receive both. */
typedef enum {
    MatterCustomEventRequest = 1 << 0,
    MatterCustomEventInitBackend = 1 << 1,
} MatterCustomEvent;

/* Handler results beside MatterStatus: the call ends when the co-processor answers. */
#define MatterStatusExWaitForResponse ((MatterStatus)4)

/* The value is the index into matter_api_message_handlers, which is filled by position: a new type
   needs its handler at the same place there, with MatterApiMessageTypeMax moved up. */
typedef enum {
    MatterApiMessageTypeInitBackend = 0,
    MatterApiMessageTypeSetSwitchState = 1,
    MatterApiMessageTypeSetSwitchStartupMode = 2,
    MatterApiMessageTypeStartCommissioning = 3,
    MatterApiMessageTypeGetFabrics = 4,
    MatterApiMessageTypeFactoryReset = 5,
    MatterApiMessageTypeMax = 6, /* none in progress */
} MatterApiMessageType;

/* The pointers belong to the blocked caller. The service thread writes through them before it ends
   the call and must not keep them afterwards. */
typedef union {
    struct {
        uint8_t state;
    } set_switch_state;
    struct {
        uint8_t mode;
    } set_switch_startup_mode;
    struct {
        MatterCommissioningInfo* info;
    } start_commissioning;
    struct {
        MatterCommissionedFabrics* fabrics;
    } get_fabrics;
} MatterApiMessageData;

/* Copied by value into the service's slot. For the stack's start, status and lock stay NULL, as no
   thread waits for it. */
typedef struct {
    uint8_t type; /* MatterApiMessageType */
    MatterApiMessageData data;
    /* Points at a local variable of matter_api_send_message, so it is valid only until lock is
       set. */
    MatterStatus* status;
    KeloEventFlag* lock;
} MatterApiMessage;

struct Matter {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* timeout_timer;
    KeloSemaphore* api_semaphore;
    KeloMessageQueue* rx_queue;
    KeloPubSub* pubsub;
    KeloState* switch_state;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    /* The one call in progress; type MatterApiMessageTypeMax means none. Only the holder of the
       turn may fill it. */
    MatterApiMessage api_message;
    /* Read and written on the service thread alone, so it needs no mutex. */
    MatterCommissionedFabrics fabrics;
    /* Filled before the record is created and only read afterwards. */
    MatterCertificationConfig cert_config;
    /* The turn belongs to the stack's start: it starts taken, and a start that comes while a caller
     * holds the turn waits for that call to end. */
    bool service_holds_turn;
    /* Set when the link comes up while a caller holds the turn but its request has not been
       handled yet; matter_api_end then starts the stack instead of releasing the turn. */
    bool init_backend_pending;
};

/* The result is the caller's status, or MatterStatusExWaitForResponse to keep the call open until
   a frame or the timer ends it. */
typedef MatterStatus (*MatterApiMessageHandler)(Matter* matter, MatterApiMessageData* data);
/* True means that the frame answers the call in progress, which matter_rx_queue_callback then ends
   with Ok. */
typedef bool (*MatterResponseHandler)(Matter* matter, const MatterIntercomFrame* frame);

/* ---- the callers' side ---- */

static MatterStatus matter_api_send_message(Matter* matter, MatterApiMessage* message) {
    kelo_check(matter);
    MatterStatus status = MatterStatusTimeout;
    message->status = &status;
    message->lock = kelo_event_flag_alloc();
    /* Without the turn the slot may hold another thread's call, so a caller that times out here
       leaves without touching it. */
    if(kelo_semaphore_acquire(matter->api_semaphore, MATTER_TIMEOUT_MS) != KeloStatusOk) {
        kelo_event_flag_free(message->lock);
        return MatterStatusTimeout;
    }
    /* The slot must be filled before the event is raised, since the service thread reads it as
       soon as the event arrives. */
    matter->api_message = *message;
    kelo_event_loop_set_custom_event(matter->event_loop, MatterCustomEventRequest);
    /* There is no time limit here because the service thread holds pointers to status and lock
       until it ends the call; returning earlier would leave them dangling. A call made on the
       service thread itself would sleep here for ever, as nothing else could serve it. */
    kelo_event_flag_wait(message->lock, MATTER_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
    return status;
}

/* Accepts Unknown (0), Off (1) and On (2); MatterSwitchStateMax (3) and above fail the check. */
MatterStatus matter_set_switch_state(Matter* matter, MatterSwitchState state) {
    kelo_check(state < MatterSwitchStateMax);
    MatterApiMessage message = {.type = MatterApiMessageTypeSetSwitchState};
    message.data.set_switch_state.state = (uint8_t)state;
    return matter_api_send_message(matter, &message);
}

MatterStatus matter_set_switch_startup_mode(Matter* matter, MatterSwitchStartupMode mode) {
    kelo_check(mode < MatterSwitchStartupModeMax);
    MatterApiMessage message = {.type = MatterApiMessageTypeSetSwitchStartupMode};
    message.data.set_switch_startup_mode.mode = (uint8_t)mode;
    return matter_api_send_message(matter, &message);
}

MatterStatus matter_factory_reset(Matter* matter) {
    MatterApiMessage message = {.type = MatterApiMessageTypeFactoryReset};
    return matter_api_send_message(matter, &message);
}

/* The waits add up: up to 5000 ms for the turn, then the time limit for sending the frame, then
   5000 ms for the pairing codes. info must stay valid for the whole call and is written only when
   the codes arrive. */
MatterStatus matter_enable_commissioning(Matter* matter, MatterCommissioningInfo* info) {
    kelo_check(info);
    MatterApiMessage message = {.type = MatterApiMessageTypeStartCommissioning};
    message.data.start_commissioning.info = info;
    return matter_api_send_message(matter, &message);
}

/* Sends no frame, yet goes through the service thread because that thread updates the figures; the
   copy therefore cannot mix fields of two updates. It still needs the turn, so it can end with
   Timeout while the stack is starting. */
MatterStatus matter_get_commissioned_fabrics(Matter* matter, MatterCommissionedFabrics* fabrics) {
    kelo_check(fabrics);
    MatterApiMessage message = {.type = MatterApiMessageTypeGetFabrics};
    message.data.get_fabrics.fabrics = fabrics;
    return matter_api_send_message(matter, &message);
}

KeloPubSub* matter_get_pubsub(Matter* matter) {
    kelo_check(matter);
    return matter->pubsub;
}

KeloState* matter_get_switch_state(Matter* matter) {
    kelo_check(matter);
    return matter->switch_state;
}

/* Needs neither the turn nor the service thread, as the values stay fixed once the service is up.
   A type chosen with matter_set_certification_config does not show here until the next start. */
MatterStatus matter_get_certification_config(Matter* matter, MatterCertificationConfig* out) {
    kelo_check(matter);
    kelo_check(out);
    *out = matter->cert_config;
    return MatterStatusOk;
}

/* ---- the service thread ---- */

static MatterSwitchState matter_switch_state_value(Matter* matter) {
    uint8_t value;
    kelo_state_get(matter->switch_state, &value);
    return (MatterSwitchState)value;
}

/* False also when no call is in progress, so an answer that comes after the time-out is not taken
   for a live one. */
static bool matter_api_is_waiting_for_response(Matter* matter, MatterApiMessageType type) {
    return matter->api_message.type == type;
}

/* Zeroing alone is not enough: type 0 is MatterApiMessageTypeInitBackend and would look like a
   start in progress. */
static void matter_api_reset_message(Matter* matter) {
    memset(&matter->api_message, 0, sizeof(matter->api_message));
    matter->api_message.type = MatterApiMessageTypeMax;
}

static void matter_start_backend(Matter* matter);

/* Ends the call in progress. keep_turn: the stack's start takes the turn over. */
static void matter_api_end(Matter* matter, MatterStatus status, bool keep_turn) {
    kelo_check(matter->api_message.type < MatterApiMessageTypeMax);
    /* The result goes out before the flag, because the woken caller returns and its status
       variable is gone. */
    if(matter->api_message.status) *matter->api_message.status = status;
    if(matter->api_message.lock) kelo_event_flag_set(matter->api_message.lock, MATTER_LOCK_DONE);
    /* Must come before the turn is released; the next caller fills the slot at once and a later
       reset would wipe its message. */
    matter_api_reset_message(matter);
    if(keep_turn) return;
    /* The semaphore stays taken here: the turn passes straight to the start, ahead of the callers
       waiting for it. */
    if(matter->init_backend_pending) {
        matter->init_backend_pending = false;
        matter_start_backend(matter);
    } else {
        kelo_semaphore_release(matter->api_semaphore);
    }
}

static void matter_api_unlock(Matter* matter, MatterStatus status) {
    matter_api_end(matter, status, false);
}

/* At most size - 1 characters of a text that may lack its NUL; dst is always terminated. */
static void matter_copy_text(char* dst, size_t size, const char* src, size_t src_size) {
    /* The length is bounded by both buffers, for example 26 characters for the 27-byte
       manual_code. size must be at least 1, as size - 1 is unsigned and would wrap. */
    size_t length = strnlen(src, src_size < size - 1 ? src_size : size - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
}

/* Sends a whole frame whatever the member's size, with the unused bytes zero. No channel and an
   incomplete transmission are both reported as Timeout; Ok means only that the frame was sent, not
   that the co-processor acted on it. */
static MatterStatus matter_send_frame(Matter* matter, MatterIntercomFrameType type, const void* member,
                                      size_t member_size) {
    if(!matter->intercom_ch) return MatterStatusTimeout;
    MatterIntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.type = (uint8_t)type;
    kelo_check(member_size <= sizeof(frame.raw));
    if(member_size) memcpy(frame.raw, member, member_size);
    size_t sent = intercom_tx(matter->intercom_ch, &frame, sizeof(frame), MATTER_TIMEOUT_MS);
    return sent == sizeof(frame) ? MatterStatusOk : MatterStatusTimeout;
}

static void matter_intercom_rx_callback(const void* data, size_t size, void* context);

static MatterStatus matter_init_backend_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    (void)data;
    /* Opened before the declaration is looked up, so a start that ends with BadConfig or FsError
       still leaves the channel in place for later calls. */
    matter->intercom_ch =
        intercom_channel_open(matter->intercom, IntercomChannelIdMatter, matter_intercom_rx_callback, matter);
    /* No usable declaration was found when the service came up. The start ends at once and frees
       the turn, so callers need not wait for the timer. */
    if(matter->cert_config.actual == MatterCertificationTypeMax) return MatterStatusBadConfig;
    MatterIntercomInitializationFrame init;
    memset(&init, 0, sizeof(init));
    MatterCertificateDeclaration cd;
    if(matter_certification_get_cd((MatterCertificationType)matter->cert_config.actual, &cd) != MatterStatusOk) {
        return MatterStatusFsError;
    }
    init.cd = cd;
    uint8_t hw_version = kelo_hal_version_get_hw_version();
    if(hw_version == 0) {
        /* No valid OTP: the stack still needs a version to announce. */
        init.hardware_version_num = KELO_HAL_VERSION_FALLBACK_HW_VERSION;
        kelo_hal_version_get_fallback_hw_version_code(init.hardware_version_str, sizeof(init.hardware_version_str));
    } else {
        init.hardware_version_num = hw_version;
        const char* code = kelo_hal_version_get_hw_version_code();
        matter_copy_text(init.hardware_version_str, sizeof(init.hardware_version_str), code, strlen(code));
    }
    MatterStatus status = matter_send_frame(matter, MatterIntercomFrameTypeInitialization, &init, sizeof(init));
    return status == MatterStatusOk ? MatterStatusExWaitForResponse : status;
}

/* Compares with the last reported state. With On (2) reported, a request for 2 returns Ok without
   a frame, while 1 sends one and the state object stays at 2 until the co-processor reports the
   change. */
static MatterStatus matter_set_switch_state_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    if(data->set_switch_state.state == matter_switch_state_value(matter)) return MatterStatusOk;
    MatterIntercomSwitchStateFrame member = {.state = data->set_switch_state.state};
    return matter_send_frame(matter, MatterIntercomFrameTypeSwitchState, &member, sizeof(member));
}

static MatterStatus matter_set_switch_startup_mode_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    MatterIntercomStartupModeFrame member = {.mode = data->set_switch_startup_mode.mode};
    return matter_send_frame(matter, MatterIntercomFrameTypeSwitchStartupMode, &member, sizeof(member));
}

/* info is not filled here; matter_pairing_codes_response_handler does that when the answer
   arrives. */
static MatterStatus matter_start_commissioning_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    (void)data;
    MatterStatus status = matter_send_frame(matter, MatterIntercomFrameTypeCommission, NULL, 0);
    return status == MatterStatusOk ? MatterStatusExWaitForResponse : status;
}

static MatterStatus matter_get_commissioned_fabrics_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    *data->get_fabrics.fabrics = matter->fabrics;
    return MatterStatusOk;
}

static MatterStatus matter_factory_reset_api_message_handler(Matter* matter, MatterApiMessageData* data) {
    (void)data;
    return matter_send_frame(matter, MatterIntercomFrameTypeReset, NULL, 0);
}

/* Filled by position, so the order must follow MatterApiMessageType. */
static const MatterApiMessageHandler matter_api_message_handlers[MatterApiMessageTypeMax] = {
    matter_init_backend_api_message_handler,
    matter_set_switch_state_api_message_handler,
    matter_set_switch_startup_mode_api_message_handler,
    matter_start_commissioning_api_message_handler,
    matter_get_commissioned_fabrics_api_message_handler,
    matter_factory_reset_api_message_handler,
};

static void matter_handle_api_message(Matter* matter) {
    kelo_check(matter->api_message.type < MatterApiMessageTypeMax);
    MatterStatus status = matter_api_message_handlers[matter->api_message.type](matter, &matter->api_message.data);
    if(status == MatterStatusExWaitForResponse) {
        /* Started only after the frame has been sent, so the answer gets the full 5000 ms. */
        kelo_event_loop_timer_start(matter->timeout_timer, MATTER_TIMEOUT_MS);
    } else {
        matter_api_unlock(matter, status);
    }
}

/* The start runs on the turn it holds, without a caller waiting for it. */
static void matter_start_backend(Matter* matter) {
    /* From now on the turn is released through matter_api_end like that of any call; the flag
       covers only the time from matter_alloc to the first start. */
    matter->service_holds_turn = false;
    matter_api_reset_message(matter);
    matter->api_message.type = MatterApiMessageTypeInitBackend;
    matter_handle_api_message(matter);
}

static void matter_on_init_backend(Matter* matter) {
    if(matter->api_message.type != MatterApiMessageTypeMax) {
        /* A call waiting for an answer of the stack that is starting again gets none. */
        kelo_event_loop_timer_stop(matter->timeout_timer);
        /* keep_turn is true so that no waiting caller can slip in between the ended call and the
           new start. */
        matter_api_end(matter, MatterStatusTimeout, true);
        matter_start_backend(matter);
    } else if(matter->service_holds_turn || kelo_semaphore_acquire(matter->api_semaphore, 0) == KeloStatusOk) {
        matter_start_backend(matter);
    } else {
        /* A caller has the turn and its request is on its way. */
        matter->init_backend_pending = true;
    }
}

static void matter_custom_event_callback(uint32_t events, void* context) {
    Matter* matter = context;
    /* The request goes first. In the other order the start would end the unhandled request with
       Timeout and put itself into the slot, and this line would then run the start a second time. */
    if(events & MatterCustomEventRequest) matter_handle_api_message(matter);
    if(events & MatterCustomEventInitBackend) matter_on_init_backend(matter);
}

static void matter_timeout_timer_callback(void* context) {
    Matter* matter = context;
    /* With no call in progress there is nothing to end, and matter_api_end would fail its check on
       the type. */
    if(matter->api_message.type == MatterApiMessageTypeMax) return;
    kelo_log_print_format(KeloLogLevelError, TAG, "Response timeout");
    matter_api_unlock(matter, MatterStatusTimeout);
}

/* ---- frames from the co-processor ---- */

static bool matter_backend_ready_response_handler(Matter* matter, const MatterIntercomFrame* frame) {
    (void)frame;
    /* A BackendReady outside a start, for example after the time-out, ends no call. */
    return matter_api_is_waiting_for_response(matter, MatterApiMessageTypeInitBackend);
}

static bool matter_switch_state_response_handler(Matter* matter, const MatterIntercomFrame* frame) {
    uint8_t state = frame->switch_state.state;
    if(state >= MatterSwitchStateMax) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Ignoring switch state %u", state);
        return false;
    }
    /* Set only on a change, so that a repeated report does not run the subscribers again. */
    if(state != matter_switch_state_value(matter)) kelo_state_set(matter->switch_state, &state);
    return false;
}

static bool matter_pairing_codes_response_handler(Matter* matter, const MatterIntercomFrame* frame) {
    /* Once the call has ended, the caller's info may no longer exist, so late codes are dropped
       before the pointer is read. */
    if(!matter_api_is_waiting_for_response(matter, MatterApiMessageTypeStartCommissioning)) return false;
    MatterCommissioningInfo* info = matter->api_message.data.start_commissioning.info;
    memset(info, 0, sizeof(*info));
    matter_copy_text(info->qr_code, sizeof(info->qr_code), frame->pairing_codes.qr_code,
                     sizeof(frame->pairing_codes.qr_code));
    matter_copy_text(info->manual_code, sizeof(info->manual_code), frame->pairing_codes.manual_code,
                     sizeof(frame->pairing_codes.manual_code));
    info->window_duration_s = MATTER_COMMISSIONING_WINDOW_S;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "QR code: %s", info->qr_code);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Manual code: %s", info->manual_code);
    return true;
}

static bool matter_commissioning_status_response_handler(Matter* matter, const MatterIntercomFrame* frame) {
    /* The figures are stored before the event goes out. Subscribers run on this thread, so they
       must not make a call that waits for the service. */
    matter->fabrics.last_status = frame->commission_status.status;
    matter->fabrics.last_status_at = (int64_t)kelo_hal_rtc_get_timestamp_ms();
    MatterEvent event = {.type = MatterEventTypeCommissioning};
    event.commissioning.status = frame->commission_status.status;
    kelo_pubsub_publish(matter->pubsub, &event);
    return false;
}

static bool matter_fabric_count_response_handler(Matter* matter, const MatterIntercomFrame* frame) {
    matter->fabrics.count = frame->fabric_count_update.fabric_count;
    return false;
}

/* Frame types without an entry are NULL and matter_rx_queue_callback skips them. */
static const MatterResponseHandler matter_response_handlers[MatterIntercomFrameTypeMax] = {
    [MatterIntercomFrameTypeBackendReady] = matter_backend_ready_response_handler,
    [MatterIntercomFrameTypeSwitchState] = matter_switch_state_response_handler,
    [MatterIntercomFrameTypePairingCodes] = matter_pairing_codes_response_handler,
    [MatterIntercomFrameTypeCommissionStatus] = matter_commissioning_status_response_handler,
    [MatterIntercomFrameTypeFabricCountUpdate] = matter_fabric_count_response_handler,
};

/* The link's receive thread: queue and return. */
static void matter_intercom_rx_callback(const void* data, size_t size, void* context) {
    Matter* matter = context;
    kelo_check(data);
    kelo_check(size == MATTER_INTERCOM_FRAME_SIZE);
    /* Waiting time 0 keeps the receive thread from blocking; when the queue is full the new frame
       is lost. */
    if(kelo_message_queue_put(matter->rx_queue, data, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Dropping frame");
    }
}

static void matter_rx_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Matter* matter = context;
    MatterIntercomFrame frame;
    if(kelo_message_queue_get(matter->rx_queue, &frame, 0) != KeloStatusOk) return;
    /* Guards the table index: a type outside the range stops the system instead of reading past
       the table. */
    kelo_check(frame.type < MatterIntercomFrameTypeMax);
    MatterResponseHandler handler = matter_response_handlers[frame.type];
    if(handler && handler(matter, &frame)) {
        /* Stopped before the call is ended, since ending it can launch a pending start that arms
           the same timer. */
        kelo_event_loop_timer_stop(matter->timeout_timer);
        matter_api_unlock(matter, MatterStatusOk);
    }
}

/* ---- start-up ---- */

static void matter_switch_state_callback(const void* value, void* context) {
    (void)context;
    uint8_t state = *(const uint8_t*)value;
    if(state == MatterSwitchStateOn || state == MatterSwitchStateOff) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Switch state: %s", state == MatterSwitchStateOn ? "ON" : "OFF");
    }
}

/* Runs in the thread that set the link state: only raise the event. */
static void matter_intercom_state_callback(const void* value, void* context) {
    Matter* matter = context;
    if(*(const uint8_t*)value == IntercomStatusOk) {
        kelo_event_loop_set_custom_event(matter->event_loop, MatterCustomEventInitBackend);
    }
}

static Matter* matter_alloc(void) {
    Matter* matter = malloc(sizeof(Matter));
    matter->event_loop = kelo_event_loop_alloc();
    matter->timeout_timer = kelo_event_loop_timer_alloc(matter->event_loop, matter_timeout_timer_callback,
                                                        KeloEventLoopTimerTypeOnce, matter);
    /* Created with no turn available: callers queue up until the first start has ended,
       successfully or not. */
    matter->api_semaphore = kelo_semaphore_alloc(1, 0);
    matter->service_holds_turn = true;
    matter->rx_queue = kelo_message_queue_alloc(MATTER_RX_QUEUE_SIZE, MATTER_INTERCOM_FRAME_SIZE);
    matter->pubsub = kelo_pubsub_alloc();
    matter->switch_state = kelo_state_alloc(sizeof(uint8_t));
    matter_api_reset_message(matter);
    matter->intercom = kelo_record_open(INTERCOM_RECORD);
    kelo_event_loop_subscribe_message_queue(matter->event_loop, matter->rx_queue, KeloEventLoopEventIn,
                                            matter_rx_queue_callback, matter);
    kelo_event_loop_set_custom_event_callback(matter->event_loop, matter_custom_event_callback, matter);
    kelo_state_subscribe(matter->switch_state, matter_switch_state_callback, matter);
    /* Not fatal: actual is then MatterCertificationTypeMax, and each start of the stack ends with
       BadConfig. */
    if(matter_certification_read_config(&matter->cert_config) != MatterStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to load certification config");
    }
    /* The callback raises an event on the loop from another thread, so the loop and its event
       callback must be set up first. */
    kelo_state_subscribe(intercom_get_state(matter->intercom), matter_intercom_state_callback, matter);
    /* Comes last, so that clients can only open a fully built service. */
    kelo_record_create(RECORD_MATTER, matter);
    return matter;
}

int32_t matter_srv(void* context) {
    (void)context;
    Matter* matter = matter_alloc();
    kelo_event_loop_run(matter->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
