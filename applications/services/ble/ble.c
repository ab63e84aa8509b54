/* The BLE service: the command engine on channel Ble, the boot sequence, the calls and the service work. */
#include <stdlib.h>
#include <string.h>

#include "ble_i.h"
#include "device_name.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"

#define TAG BLE_TAG

/* Indexed by the command's value, so the names have to stand in the enum's order; they are used
   for logging. */
static const char* const ble_command_names[BleSystemCommandCount] = {
    "Unknown", "Init", "Deinit", "Enable", "Disable", "GetStatus", "SetStatus", "ForgetPairing", "SetDeviceName",
};

/* Ask for the pointer anew rather than keeping it across commands, since ble_send_message may
   replace the buffer to fit larger data. */
static BleIntercomFrameGeneric* ble_command_buffer(Ble* ble) {
    return (BleIntercomFrameGeneric*)ble->current_command;
}

static void ble_set_status(Ble* ble, BleServiceStatus status) {
    ble->status = (uint8_t)status;
}

static void ble_publish_state(Ble* ble, const char* address) {
    BleState state;
    /* Zeroed first, so that a NULL address reaches subscribers as an empty string. */
    memset(&state, 0, sizeof(state));
    state.status = ble->status;
    if(address) memcpy(state.remote_device_address, address, sizeof(state.remote_device_address));
    kelo_pubsub_publish(ble->on_status_change, &state);
}

/* ---- ending a command ---- */

/* Only the first ending counts; the BLE thread lets go of an internal command's lock. */
static void ble_command_unblock_with_result(Ble* ble, bool result) {
    kelo_event_loop_timer_stop(ble->answer_timer);
    /* DONE already set means that the command has its result, which a late answer or time-out must
       not change. */
    if(!(kelo_event_flag_get(ble->current_command_api_lock) & BLE_API_LOCK_DONE)) {
        /* Stored before the flag is set, because the waiting caller reads the result as soon as it
           wakes. */
        ble_command_buffer(ble)->header.result = result;
        kelo_event_flag_set(ble->current_command_api_lock, BLE_API_LOCK_DONE);
    }
    /* An internal command took the lock on the BLE thread and gives it back here. For a caller's
       command the owner is the caller's thread, which releases the lock at the end of
       ble_send_message. */
    if(kelo_mutex_get_owner(ble->current_command_lock) == kelo_thread_get_current_id()) {
        kelo_mutex_release(ble->current_command_lock);
    }
}

/* A response ends the command only when it answers the one in progress, so a late or stray answer
 * cannot end another caller's command. */
static void ble_command_end_if_current(Ble* ble, BleSystemCommand command, bool result) {
    /* An Enable answer that comes after its time-out, while GetStatus is in progress, fails this
       test and leaves GetStatus waiting for its own answer. */
    if(ble_command_buffer(ble)->header.command != command) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SYSTEM_TAG, "%s answer without its request",
                              ble_command_names[command]);
        return;
    }
    ble_command_unblock_with_result(ble, result);
}

/* Ends the command in progress with false when no answer has come; this is what bounds the endless
   flag wait in ble_send_message. */
static void ble_answer_timer_callback(void* context) {
    Ble* ble = context;
    uint8_t command = ble_command_buffer(ble)->header.command;
    kelo_log_print_format(KeloLogLevelWarn, TAG, "%s: no answer",
                          command < BleSystemCommandCount ? ble_command_names[command] : "Command");
    ble_command_unblock_with_result(ble, false);
}

/* ---- sending ---- */

static bool ble_command_common_process(Ble* ble, BleIntercomFrameGeneric* frame, uint8_t frame_type) {
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = frame_type;
    if(!ble->intercom_ch) return false;
    /* The header and the data the frame declares are sent, not the whole buffer; anything but the
       full size written counts as not sent. */
    size_t size = sizeof(BleIntercomFrameHeader) + frame->header.data_size;
    return intercom_tx(ble->intercom_ch, frame, size, BLE_TX_TIMEOUT_MS) == size;
}

/* A request that does not leave ends its command at once: no answer will come. */
static bool ble_command_request_process(Ble* ble, BleIntercomFrameGeneric* frame) {
    /* True means that the frame has left, not that the command is done: the response handler, the
       answer timer or a lost link ends it later. */
    bool sent = ble_command_common_process(ble, frame, BleIntercomFrameTypeRequest);
    if(!sent) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SYSTEM_TAG, "%s not sent",
                              ble_command_names[frame->header.command]);
        ble_command_unblock_with_result(ble, false);
    } else {
        /* A co-processor that never answers must not hold the caller for ever. */
        kelo_event_loop_timer_start(ble->answer_timer, BLE_COMMAND_ANSWER_TIMEOUT_MS);
    }
    return sent;
}

/* Init or Enable while the co-processor is still starting: ended when the start ends it, or with
 * false after the time-out. */
static void ble_command_wait_for_start(Ble* ble) {
    kelo_event_loop_timer_start(ble->answer_timer, BLE_COMMAND_ANSWER_TIMEOUT_MS);
}

/* ---- settings ---- */

static void ble_save_enabled_state(bool enabled) {
    BleSettings settings;
    /* The stored settings are read first, so that saving changes the enabled flag and keeps the
       rest. */
    ble_settings_load(&settings);
    settings.enabled = enabled;
    if(!ble_settings_save(&settings)) kelo_log_print_format(KeloLogLevelWarn, TAG, "Settings not saved");
}

static void ble_restore_state_on_start(Ble* ble) {
    BleSettings settings;
    ble_settings_load(&settings);
    /* Raised as an event rather than run here, because Init may still occupy the command buffer at
       this point. */
    if(settings.enabled) kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeEnableOnStart);
}

/* ---- handlers ---- */

static void ble_device_name_callback(const void* message, void* context) {
    (void)message;
    Ble* ble = context;
    /* Whichever thread publishes the rename, the name is sent by the BLE thread. */
    kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeDeviceNameChanged);
}

static void ble_service_init_wait_callback(BleServiceObject* service, bool result, void* context) {
    (void)service;
    (void)result;
    Ble* ble = context;
    /* Runs after each successful piece of service work during the start and returns early until
       the last service is ready. The callback is then taken off below, so later work does not
       repeat the steps that end the start. */
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        if(!ble_service_is_ready(ble->services[i])) return;
    }
    ble_set_status(ble, BleServiceStatusReady);
    /* A second Init would otherwise subscribe to the name again. */
    if(!ble->device_name_followed) {
        ble->device_name_followed = true;
        DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
        kelo_pubsub_subscribe(device_name_get_pubsub(device_name), ble_device_name_callback, ble);
    }
    ble->service_post_process_callback = NULL;
    ble_restore_state_on_start(ble);
    ble_command_end_if_current(ble, BleSystemCommandInit, true);
}

static bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    switch(ble->status) {
    case BleServiceStatusReset:
        ble_command_request_process(ble, frame);
        break;
    case BleServiceStatusError:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No init, error occurred");
        ble_command_unblock_with_result(ble, false);
        break;
    case BleServiceStatusInitialization:
        ble_command_wait_for_start(ble);
        break;
    /* The service is already past its start, so the caller gets true with nothing sent. */
    default:
        ble_command_unblock_with_result(ble, true);
        break;
    }
    return true;
}

/* Used in two ways: as a command of its own after a rename, and called by
   ble_command_init_response as a step of Init. It therefore leaves the command in the buffer as it
   is and ends it in the first case alone. */
static bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    KeloString* name = kelo_string_alloc();
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    device_name_get(device_name, name);
    kelo_record_close(RECORD_DEVICE_NAME);
    /* The closing zero travels with the name, so a name of 4 characters gives 5 bytes of data. */
    size_t size = kelo_string_size(name) + 1;
    kelo_check(size <= BLE_FRAME_DATA_MAX);
    /* The name gets a frame of its own, because the frame passed in may hold Init's answer and
       need not have room for it. */
    BleIntercomFrameGeneric* out = calloc(1, sizeof(BleIntercomFrameHeader) + size);
    kelo_check(out);
    out->header = frame->header;
    out->header.command = BleSystemCommandSetDeviceName;
    out->header.data_size = (uint32_t)size;
    memcpy(out->data, kelo_string_get_cstr(name), size);
    kelo_string_free(name);
    /* ble_command_request_process would end the command in progress when sending fails, which
       during the start would be Init, so the shared lower step is called directly. */
    bool sent = ble_command_common_process(ble, out, BleIntercomFrameTypeRequest);
    free(out);
    /* The name is a command of its own only when it follows a rename; at the start it is part of Init. */
    if(ble_command_buffer(ble)->header.command == BleSystemCommandSetDeviceName) {
        if(sent) {
            kelo_event_loop_timer_start(ble->answer_timer, BLE_COMMAND_ANSWER_TIMEOUT_MS);
        } else {
            ble_command_unblock_with_result(ble, false);
        }
    }
    /* During the start a name that could not be sent is just logged, and Init goes on without it. */
    if(!sent) kelo_log_print_format(KeloLogLevelWarn, BLE_SYSTEM_TAG, "SetDeviceName not sent");
    return sent;
}

static bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    if(!frame->header.result) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SYSTEM_TAG, "Init refused");
        ble_command_end_if_current(ble, BleSystemCommandInit, false);
        return true;
    }
    /* An accepted Init does not end here: this callback ends it when all services are ready. The
       answer timer started with the request keeps running, so its time-out covers the services'
       start as well. */
    ble->service_post_process_callback = ble_service_init_wait_callback;
    for(size_t i = 0; i < BleServiceIndexCount; i++) ble_service_enqueue_init(ble->services[i]);
    ble_command_set_device_name_request(frame, ble);
    return true;
}

static bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    /* During the start the name belongs to Init, which ends once the services are ready. */
    if(ble_command_buffer(ble)->header.command == BleSystemCommandSetDeviceName) {
        ble_command_unblock_with_result(ble, frame->header.result);
    }
    return true;
}

/* Local handling of a lost link: nothing is sent, the services are shut down and the status
   becomes Error. */
static bool ble_command_deinit_request(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    Ble* ble = context;
    /* A second loss of the link while in Error must not shut the services down again. */
    if(ble->status != BleServiceStatusError) {
        kelo_string_set_str(ble->error, "Intercom error");
        ble_set_status(ble, BleServiceStatusError);
        for(size_t i = 0; i < BleServiceIndexCount; i++) {
            /* Entries are NULL until the link has come up for the first time. */
            if(ble->services[i]) ble_service_deinit(ble->services[i]);
        }
    }
    ble_command_unblock_with_result(ble, false);
    return true;
}

static bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    switch(ble->status) {
    /* Ready is the one status from which Enable is sent to the co-processor. */
    case BleServiceStatusReady:
        ble_command_request_process(ble, frame);
        break;
    case BleServiceStatusAdvertising:
    case BleServiceStatusConnectable:
    case BleServiceStatusConnected:
        ble_command_unblock_with_result(ble, true);
        break;
    case BleServiceStatusError:
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No enable, error occurred");
        ble_command_unblock_with_result(ble, false);
        break;
    default:
        ble_command_wait_for_start(ble);
        break;
    }
    return true;
}

static bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    bool result = frame->header.result;
    /* The answer has to carry exactly one byte, a status below BleServiceStatusCount. The size is
       tested first, so data[0] is read only when it was received. */
    if(result && frame->header.data_size == 1 && frame->data[0] < BleServiceStatusCount) {
        ble_set_status(ble, (BleServiceStatus)frame->data[0]);
        /* Saved after the co-processor has agreed, so a refused Enable does not change what the
           next start does. */
        ble_save_enabled_state(true);
    } else if(result) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SYSTEM_TAG, "Malformed Enable answer");
        /* Treated as a refusal: the status and the stored setting stay as they were. */
        result = false;
    }
    ble_command_end_if_current(ble, BleSystemCommandEnable, result);
    /* Published on failure too, then with the unchanged status. The command is ended first, so the
       caller does not wait for the subscribers. */
    ble_publish_state(ble, NULL);
    return true;
}

static bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    if(ble->status == BleServiceStatusError) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No disable, error occurred");
        ble_command_unblock_with_result(ble, false);
        return true;
    }
    ble_command_request_process(ble, frame);
    return true;
}

static bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    bool result = frame->header.result;
    /* A refused Disable does not count as still enabled: the status goes to Error, in which later
       Init, Enable, Disable and GetStatus requests are turned away. */
    ble_set_status(ble, result ? BleServiceStatusReady : BleServiceStatusError);
    /* Stored as off whatever the answer was, so the next start does not enable BLE by itself. */
    ble_save_enabled_state(false);
    ble_command_end_if_current(ble, BleSystemCommandDisable, result);
    ble_publish_state(ble, NULL);
    return true;
}

static bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    if(ble->status == BleServiceStatusError) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No status, error occurred");
        ble_command_unblock_with_result(ble, false);
        return true;
    }
    ble_command_request_process(ble, frame);
    return true;
}

/* The checks a reported state passes: false (and maybe status Error) when it cannot be taken. A state
 * of another size or an unknown status is a failed report. */
static bool ble_check_remote_state(Ble* ble, const BleIntercomFrameGeneric* frame, BleState* state) {
    bool result = frame->header.result;
    memset(state, 0, sizeof(*state));
    /* The size test comes first, so data[0], the status, is looked at only in a report of the
       right length. A report with result true but one byte short is handled just like one with
       result false. */
    if(result && (frame->header.data_size != sizeof(BleState) || frame->data[0] >= BleServiceStatusCount)) {
        result = false;
    }
    if(result) memcpy(state, frame->data, sizeof(*state));
    /* The address comes from the other side and may lack its end, so a zero is forced into the
       last place. */
    state->remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE - 1] = '\0';
    if(!result) {
        ble_set_status(ble, BleServiceStatusError);
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to get state from remote");
    }
    /* Error is kept: a good report does not lift it, and the caller is told false. */
    if(ble->status == BleServiceStatusError) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Local service error");
        result = false;
    }
    if(state->status == BleServiceStatusError) {
        ble_set_status(ble, BleServiceStatusError);
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Remote service error");
        result = false;
    }
    return result;
}

static bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    BleState state;
    bool result = ble_check_remote_state(ble, frame, &state);
    BleIntercomFrameGeneric* command = ble_command_buffer(ble);
    /* The answer is copied when a GetStatus with room for it is in the buffer; ForgetPairing,
       which has a data size of 0, is left untouched by a late one. */
    if(command->header.command == BleSystemCommandGetStatus && command->header.data_size >= sizeof(BleState)) {
        memcpy(command->data, &state, sizeof(state));
    }
    /* Ended after the copy, since the caller takes the state out of the buffer as soon as it
       wakes. */
    ble_command_end_if_current(ble, BleSystemCommandGetStatus, result);
    return true;
}

static bool ble_command_set_status_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    BleState state;
    if(ble_check_remote_state(ble, frame, &state)) ble_set_status(ble, (BleServiceStatus)state.status);
    /* A malformed report leaves the state zeroed, so the stored address is cleared with it. */
    memcpy(ble->remote_device_address, state.remote_device_address, sizeof(ble->remote_device_address));
    /* Subscribers see the status the service holds now, with the reported address. */
    ble_publish_state(ble, state.remote_device_address);
    ble_streaming_update(ble->streaming, (BleServiceStatus)ble->status);
    return true;
}

static bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    frame->header.command = BleSystemCommandForgetPairing;
    ble_command_request_process(ble, frame);
    return true;
}

static bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = context;
    ble_command_end_if_current(ble, BleSystemCommandForgetPairing, frame->header.result);
    return true;
}

/* Each row holds the handler for a request, then the one for a response. A NULL marks a kind of
   frame that is not expected, and the engine crashes on it: Deinit has no response because it is
   handled locally, and SetStatus none because it comes from the other side. */
const BleCommandItem ble_commands[BleSystemCommandCount] = {
    [BleSystemCommandUnknown] = {NULL, NULL},
    [BleSystemCommandInit] = {ble_command_init_request, ble_command_init_response},
    [BleSystemCommandDeinit] = {ble_command_deinit_request, NULL},
    [BleSystemCommandEnable] = {ble_command_enable_request, ble_command_enable_response},
    [BleSystemCommandDisable] = {ble_command_disable_request, ble_command_disable_response},
    [BleSystemCommandGetStatus] = {ble_command_get_status_request, ble_command_get_status_response},
    [BleSystemCommandSetStatus] = {ble_command_set_status_request, NULL},
    [BleSystemCommandForgetPairing] = {ble_command_forget_pairing_request, ble_command_forget_pairing_response},
    [BleSystemCommandSetDeviceName] = {ble_command_set_device_name_request, ble_command_set_device_name_response},
};

/* ---- the engine ---- */

static BleIntercomFrameGeneric* ble_command_extract_frame(Ble* ble, BleCommandSource source) {
    /* Callers' and internal commands lie in the command buffer, received frames in the mailbox;
       handlers get either through the same pointer type. */
    return source == BleCommandSourceCommandBuffer ? ble_command_buffer(ble) : &ble->mailbox;
}

static void ble_command_engine_run(BleCommandEngine* engine, BleCommandSource source) {
    BleIntercomFrameGeneric* frame = engine->extract_frame(engine->ble, source);
    uint8_t command = frame->header.command;
    kelo_check(command != BleSystemCommandUnknown && command < engine->commands_count);
    /* Nothing goes out before the channel exists: a command asked that early ends at once. */
    if(source == BleCommandSourceCommandBuffer && !engine->ble->intercom_ch && command != BleSystemCommandDeinit) {
        /* Deinit is let through without a channel, as it works locally and sends nothing. */
        ble_command_unblock_with_result(engine->ble, false);
        return;
    }
    const BleCommandItem* item = &engine->commands[command];
    /* The frame type picks the handler, not the source: a SetStatus request from the mailbox and
       an Enable request from the command buffer both take the request column. */
    BleCommandHandler handler =
        frame->header.frame_type == BleIntercomFrameTypeRequest ? item->request : item->response;
    if(!handler) kelo_crash("Unknown frame");
    handler(frame, engine->ble);
}

/* ---- the link's receive thread ---- */

static void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context) {
    Ble* ble = context;
    kelo_check(data);
    kelo_check(size >= sizeof(BleIntercomFrameHeader) && size <= BLE_FRAME_MAX);
    BleIntercomFrameHeader header;
    /* Copied out, because the received bytes carry no promise of the alignment that a cast would
       need. */
    memcpy(&header, data, sizeof(header));
    kelo_check(header.source != BleIntercomFrameSourceUnknown);
    kelo_check(header.frame_type != BleIntercomFrameTypeUnknown);
    if(header.source == BleIntercomFrameSourceSystem) {
        /* The mailbox holds one frame. This thread takes the semaphore and the BLE thread gives it
           back after handling, which a mutex bound to its owner would not allow. */
        if(kelo_semaphore_acquire(ble->mailbox_lock, BLE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Packet lost!");
            return;
        }
        memset(&ble->mailbox, 0, sizeof(ble->mailbox));
        memcpy(&ble->mailbox, data, size);
        /* Data the frame does not carry reads as zero, not as what the header claims. */
        if(ble->mailbox.header.data_size > size - sizeof(header)) {
            /* If the header claims 40 bytes and 12 came after it, data_size becomes 12. */
            ble->mailbox.header.data_size = (uint32_t)(size - sizeof(header));
        }
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
        return;
    }
    if(header.service_index >= BleServiceIndexCount || !ble->services[header.service_index]) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unknown service %u", header.service_index);
        return;
    }
    /* Service frames skip the mailbox and go to their service directly on this thread. */
    ble_service_process_mailbox(ble->services[header.service_index], data, size);
}

/* ---- internal commands and events ---- */

static void ble_invoke_retry_command_on_internal_event(Ble* ble, BleSystemCommand command, uint32_t event) {
    /* The wait has a limit because the command holding the lock is ended by this same thread. On a
       time-out the event is raised again, and the loop gets to handle answers in between. */
    if(kelo_mutex_acquire(ble->current_command_lock, BLE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invoke retry");
        kelo_event_loop_set_custom_event(ble->event_loop, event);
        return;
    }
    BleIntercomFrameGeneric* frame = ble_command_buffer(ble);
    memset(&frame->header, 0, sizeof(frame->header));
    frame->header.frame_type = BleIntercomFrameTypeRequest;
    frame->header.command = command;
    frame->header.source = BleIntercomFrameSourceSystem;
    /* The old DONE has to go before the command runs, or its ending would be taken for a second
       one and its result dropped. */
    kelo_event_flag_clear(ble->current_command_api_lock, BLE_API_LOCK_DONE);
    kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeApiCommand);
}

static void ble_on_intercom_init(Ble* ble) {
    ble->intercom_ch =
        intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_backend_intercom_rx_callback, ble);
    /* The services are given the channel, so they are created after it has been opened; they share
       one queue for announcing their work. */
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        ble->services[i] = ble_service_alloc(&service_config[i], ble->message_queue, ble->intercom_ch);
    }
    kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeInitOnStart);
}

static void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* ble = context;
    if(kelo_mutex_acquire(ble->ble_lock, BLE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unable to lock BLE");
        return;
    }
    if(events & BleEventTypeIntercomInit) ble_on_intercom_init(ble);
    if(events & BleEventTypeIntercomDeinit) {
        /* Whoever waits for an answer over the lost link is released with false, so that the lock
           can come free for Deinit. */
        ble_command_unblock_with_result(ble, false);
        ble_invoke_retry_command_on_internal_event(ble, BleSystemCommandDeinit, BleEventTypeIntercomDeinit);
    }
    if(events & BleEventTypeDeviceNameChanged) {
        ble_invoke_retry_command_on_internal_event(ble, BleSystemCommandSetDeviceName, BleEventTypeDeviceNameChanged);
    }
    if(events & BleEventTypeInitOnStart) {
        ble_invoke_retry_command_on_internal_event(ble, BleSystemCommandInit, BleEventTypeInitOnStart);
    }
    if(events & BleEventTypeEnableOnStart) {
        ble_invoke_retry_command_on_internal_event(ble, BleSystemCommandEnable, BleEventTypeEnableOnStart);
    }
    if(events & BleEventTypeFrameReceived) {
        ble_command_engine_run(&ble->engine, BleCommandSourceIntercomBuffer);
        /* Given back after the handler has run, as it reads the frame in place in the mailbox. */
        kelo_semaphore_release(ble->mailbox_lock);
    }
    if(events & BleEventTypeApiCommand) ble_command_engine_run(&ble->engine, BleCommandSourceCommandBuffer);
    kelo_mutex_release(ble->ble_lock);
}

/* A failed piece of work of a service that is not ready puts BLE into Error. */
static void ble_check_invoke_service_process_result(Ble* ble, BleServiceObject* service, bool result) {
    /* A failure of a service that is already up does not bring BLE down; it is passed on to the
       callback in the same way as a success. */
    if(result || ble_service_is_ready(service)) {
        if(ble->service_post_process_callback) ble->service_post_process_callback(service, result, ble);
        return;
    }
    KeloString* error = kelo_string_alloc();
    ble_service_get_error(service, error);
    kelo_string_printf(ble->error, "%s - %s", ble_service_get_name(service), kelo_string_get_cstr(error));
    kelo_string_free(error);
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Error: %s", kelo_string_get_cstr(ble->error));
    ble_set_status(ble, BleServiceStatusError);
    if(!(kelo_event_flag_get(ble->current_command_api_lock) & BLE_API_LOCK_DONE)) {
        kelo_event_loop_timer_stop(ble->answer_timer);
        ble_command_buffer(ble)->header.result = false;
        kelo_event_flag_set(ble->current_command_api_lock, BLE_API_LOCK_DONE);
    }
}

static void ble_event_loop_msg_queue_handler(KeloEventLoopObject* object, void* context) {
    (void)object;
    Ble* ble = context;
    BleServiceObject* service;
    /* The message is just the pointer to a service with work waiting; ble_service_process does
       that work on the BLE thread. */
    if(kelo_message_queue_get(ble->message_queue, &service, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Unable to get message from queue!");
        return;
    }
    bool result = ble_service_process(service);
    ble_check_invoke_service_process_result(ble, service, result);
}

/* The thread that changed the link state: only raise the event. */
static void ble_intercom_state_callback(const void* value, void* context) {
    Ble* ble = context;
    uint8_t status = *(const uint8_t*)value;
    /* Ok brings the services up, Unknown raises nothing, and other values count as a lost link. */
    if(status == IntercomStatusOk) {
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomInit);
    } else if(status != IntercomStatusUnknown) {
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomDeinit);
    }
}

static Ble* ble_alloc(void) {
    /* Zeroed memory matters: the channel, the services and the post-process callback are tested
       for NULL before the link is up. */
    Ble* ble = calloc(1, sizeof(Ble));
    kelo_check(ble);
    ble->status = BleServiceStatusReset;
    ble->event_loop = kelo_event_loop_alloc();
    ble->mailbox_lock = kelo_semaphore_alloc(1, 1);
    ble->ble_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    ble->message_queue = kelo_message_queue_alloc(BLE_MESSAGE_QUEUE_SIZE, sizeof(BleServiceObject*));
    ble->engine = (BleCommandEngine){BleSystemCommandCount, ble_commands, ble_command_extract_frame, ble};
    kelo_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
    kelo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, KeloEventLoopEventIn,
                                            ble_event_loop_msg_queue_handler, ble);
    ble->intercom = kelo_record_open(INTERCOM_RECORD);
    /* May fire before the fields below exist. The callback just raises an event, and the loop that
       handles it runs after ble_alloc has returned. */
    kelo_state_subscribe(intercom_get_state(ble->intercom), ble_intercom_state_callback, ble);
    ble->error = kelo_string_alloc();
    ble->streaming = ble_streaming_alloc(ble);
    ble->on_status_change = kelo_pubsub_alloc();
    ble->current_command_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    ble->current_command_api_lock = kelo_event_flag_alloc();
    ble->current_command = calloc(1, BLE_COMMAND_BUFFER_INITIAL);
    kelo_check(ble->current_command);
    ble->current_command_size = BLE_COMMAND_BUFFER_INITIAL;
    ble->answer_timer =
        kelo_event_loop_timer_alloc(ble->event_loop, ble_answer_timer_callback, KeloEventLoopTimerTypeOnce, ble);
    /* Created last, so that a caller who finds the record also finds the lock, flag and buffer it
       will use. */
    kelo_record_create(RECORD_BLE, ble);
    return ble;
}

int32_t ble_srv(void* context) {
    (void)context;
    Ble* ble = ble_alloc();
    kelo_event_loop_run(ble->event_loop);
    kelo_crash("Service threads MUST NOT return");
}

/* ---- calls ---- */

static bool ble_send_message(Ble* ble, BleSystemCommand command, void* data, size_t data_size) {
    kelo_check(ble);
    /* Held until the result and data have been copied out, so callers take turns with the one
       buffer; one who waits too long gets false. The BLE thread must not come here, since it would
       wait for a command that it has to end itself. */
    if(kelo_mutex_acquire(ble->current_command_lock, BLE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_API_TAG, "API command lock missed");
        return false;
    }
    kelo_event_flag_clear(ble->current_command_api_lock, BLE_API_LOCK_DONE);
    /* BLE_COMMAND_BUFFER_INITIAL is kept on top of the data as room for the header, so a command
       without data fits the first buffer and does not make it grow. The old contents are not
       needed, and the buffer does not shrink again. */
    if(ble->current_command_size < data_size + BLE_COMMAND_BUFFER_INITIAL) {
        free(ble->current_command);
        ble->current_command_size = data_size + BLE_COMMAND_BUFFER_INITIAL;
        ble->current_command = calloc(1, ble->current_command_size);
        kelo_check(ble->current_command);
    }
    BleIntercomFrameGeneric* frame = ble_command_buffer(ble);
    memset(&frame->header, 0, sizeof(frame->header));
    frame->header.frame_type = BleIntercomFrameTypeRequest;
    frame->header.command = command;
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.data_size = (uint32_t)data_size;
    if(data_size) memcpy(frame->data, data, data_size);
    kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeApiCommand);
    /* DONE is left set after the wait, so an ending that arrives later sees that the command is
       over. */
    kelo_event_flag_wait(ble->current_command_api_lock, BLE_API_LOCK_DONE, KeloFlagWaitAny | KeloFlagNoClear,
                         KeloWaitForever);
    bool result = frame->header.result;
    /* The caller's data goes both ways: it was sent with the request, and the answer now comes
       back in the same place. */
    if(data_size) memcpy(data, frame->data, data_size);
    /* Clearing the command value keeps a late answer from matching it. */
    memset(ble->current_command, 0, ble->current_command_size);
    kelo_mutex_release(ble->current_command_lock);
    return result;
}

bool ble_get_state(Ble* ble, BleState* output) {
    kelo_check(output);
    BleState state;
    memset(&state, 0, sizeof(state));
    /* The zeroed state goes along as data to reserve the space into which
       ble_command_get_status_response copies the answer. The output is written on failure too, so
       look at the result before using it. */
    bool result = ble_send_message(ble, BleSystemCommandGetStatus, &state, sizeof(state));
    *output = state;
    return result;
}

bool ble_start(Ble* ble) {
    return ble_send_message(ble, BleSystemCommandEnable, NULL, 0);
}

bool ble_stop(Ble* ble) {
    return ble_send_message(ble, BleSystemCommandDisable, NULL, 0);
}

bool ble_forget(Ble* ble) {
    BleState state;
    /* The state is asked for first, so the request goes out only when that call succeeds and the
       status is neither Error nor Reset. */
    if(!ble_get_state(ble, &state)) return false;
    if(state.status == BleServiceStatusError || state.status == BleServiceStatusReset) return false;
    return ble_send_message(ble, BleSystemCommandForgetPairing, NULL, 0);
}

KeloPubSub* ble_get_pubsub(Ble* ble) {
    kelo_check(ble);
    return ble->on_status_change;
}

/* The UART service of a channel; NULL (logged) before the link has brought the services up. */
static BleServiceObject* ble_uart_service(Ble* ble, BleUartChannel channel) {
    kelo_check(ble);
    kelo_check(channel < BleUartChannelCount);
    /* Past the range check, a channel that is not Nordic is taken as HM10. */
    BleServiceObject* service =
        ble->services[channel == BleUartChannelNordic ? BleServiceIndexNordicUart : BleServiceIndexHm10Uart];
    if(!service) kelo_log_print_format(KeloLogLevelWarn, BLE_API_TAG, "BLE services not up");
    return service;
}

void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const void* data, size_t data_size) {
    kelo_check(data_size <= BLE_UART_DATA_MAX);
    BleServiceObject* service = ble_uart_service(ble, channel);
    /* Before the services are up the data is dropped, and the caller has no return value to learn
       it from. */
    if(service) ble_service_write_data(service, BLE_UART_TX, data, data_size);
}

void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleDataUpdatedCallback rx_cb, void* ctx) {
    BleServiceObject* service = ble_uart_service(ble, channel);
    /* A callback given before the services exist is not remembered, so it has to be set again once
       they do. */
    if(service) ble_service_register_update_callback(service, BLE_UART_RX, rx_cb, ctx);
}

void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleDataTransmitDoneCallback tx_done_cb,
                                   void* ctx) {
    BleServiceObject* service = ble_uart_service(ble, channel);
    if(service) ble_service_register_transmission_done_callback(service, BLE_UART_TX, tx_done_cb, ctx);
}

void ble_uart_set_session_callback(Ble* ble, BleDataUpdatedCallback cb, void* ctx) {
    kelo_check(cb);
    kelo_check(ctx);
    BleServiceObject* service = ble_uart_service(ble, BleUartChannelNordic);
    if(service) ble_service_register_update_callback(service, BLE_UART_CNT, cb, ctx);
}

void ble_uart_session_set_value(Ble* ble, uint32_t session) {
    uint8_t value[4];
    /* Lowest byte first, whatever the processor's order: 0x12345678 goes out as 78 56 34 12. */
    for(size_t i = 0; i < sizeof(value); i++) value[i] = (uint8_t)(session >> (8 * i));
    BleServiceObject* service = ble_uart_service(ble, BleUartChannelNordic);
    if(service) ble_service_write_data(service, BLE_UART_CNT, value, sizeof(value));
}
