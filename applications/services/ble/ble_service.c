/* The GATT service objects: frames, characteristic values and their exchange with the co-processor. */
#include <stdlib.h>
#include <string.h>

#include "ble_service_i.h"
#include "kelo_check.h"
#include "kelo_log.h"

/* ---- frames ---- */

static void ble_service_frame_init(BleServiceFrame* frame) {
    /* The lock starts available. A semaphore has no owner, so the function that fills a frame can
       take it and ble_service_process can give it back later, on whichever thread that runs. */
    frame->pending = false;
    frame->lock = kelo_semaphore_alloc(1, 1);
    frame->size = BLE_FRAME_MAX;
    frame->buf = calloc(1, BLE_FRAME_MAX);
    kelo_check(frame->buf);
    frame->free_offset = 0;
}

static bool ble_service_frame_lock(BleServiceFrame* frame) {
    if(kelo_semaphore_acquire(frame->lock, BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_FRAME_TAG, "Failed to lock frame");
        return false;
    }
    return true;
}

/* The caller must hold the frame lock. Pieces are laid end to end, header first, and a piece that
   would pass the end of the buffer stops the system. Setting pending marks the frame as holding
   data, which ble_service_process and the unlock both test. */
static void ble_service_frame_append(BleServiceFrame* frame, const void* data, size_t size) {
    kelo_check(frame->free_offset + size <= frame->size);
    memcpy(frame->buf + frame->free_offset, data, size);
    frame->free_offset += size;
    frame->pending = true;
}

/* Wipes a used frame before giving the lock back, so the next holder starts at offset 0 in a
   zeroed buffer. Pointers into buf must not be used after this. */
static void ble_service_frame_unlock(BleServiceFrame* frame) {
    if(frame->pending) {
        memset(frame->buf, 0, frame->size);
        frame->free_offset = 0;
        frame->pending = false;
    }
    kelo_semaphore_release(frame->lock);
}

/* ---- characteristics ---- */

static void ble_characteristic_init(BleCharacteristicObject* characteristic, const BleCharacteristicDescriptor* d,
                                    BleServiceObject* service) {
    memset(characteristic, 0, sizeof(*characteristic));
    characteristic->lock = kelo_semaphore_alloc(1, 1);
    characteristic->state = BleCharacteristicStateInit;
    characteristic->descriptor = d;
    characteristic->service = service;
    /* A descriptor with an initial size fixes the buffer's capacity here, filled with zeros.
       Without one, data stays null and the first stored value decides the capacity. */
    if(d->initial_data_size) {
        characteristic->data = calloc(1, d->initial_data_size);
        kelo_check(characteristic->data);
        characteristic->data_size = d->initial_data_size;
        characteristic->max_data_size = d->initial_data_size;
    }
}

/* On success the lock stays held after the return. It marks an open exchange and is given back
   when a local value is answered (decode) or a remote one is acknowledged (encode). Until then
   another store waits for the timeout and fails. */
static bool ble_characteristic_set_data_common(BleCharacteristicObject* characteristic, const void* data, size_t size) {
    if(kelo_semaphore_acquire(characteristic->lock, BLE_CHAR_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - Unable to set, char is locked!",
                              characteristic->descriptor->name);
        return false;
    }
    /* The first value sets the capacity for good: after a first value of 20 bytes, one of 21 bytes
       stops the system at the check below. Lengths are kept in 8 bits, hence the limit of 255. */
    if(!characteristic->data) {
        kelo_check(size <= UINT8_MAX);
        characteristic->data = malloc(size ? size : 1);
        kelo_check(characteristic->data);
        characteristic->max_data_size = (uint8_t)size;
    }
    kelo_check(size <= characteristic->max_data_size);
    if(size) memcpy(characteristic->data, data, size);
    characteristic->data_size = (uint8_t)size;
    return true;
}

/* Stores a value that this side wants to send. Nothing leaves until a queued message makes
   ble_service_process run the service, so the caller has to see to that, as ble_service_write_data
   does. */
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const void* data, size_t size) {
    kelo_check(data);
    kelo_check(size > 0);
    /* A value that could not be stored leaves the state alone: the exchange in progress stays
     * decodable. */
    if(!ble_characteristic_set_data_common(characteristic, data, size)) return false;
    characteristic->state = BleCharacteristicStateModifiedLocal;
    return true;
}

/* True for the two states that owe the co-processor a record: a local value to send, or a remote
   value to acknowledge. */
static bool ble_characteristic_is_modified(const BleCharacteristicObject* characteristic) {
    return characteristic->state == BleCharacteristicStateModifiedLocal ||
           characteristic->state == BleCharacteristicStateModifiedRemote;
}

/* Writes the record at out (room for 9 + the value checked by the caller); returns its length. */
static size_t ble_characteristic_encode(BleCharacteristicObject* characteristic, uint8_t* out) {
    BleCharacteristicDataHeader header = {
        .index = characteristic->descriptor->intercom_index,
        .seq_num = characteristic->sequence_num,
    };
    /* The state alone decides the record: a local or initial value goes out as a request with its
       bytes, a remote value is answered by a bare 9-byte header. */
    switch(characteristic->state) {
    case BleCharacteristicStateInit:
    case BleCharacteristicStateModifiedLocal:
        header.data_size = characteristic->data_size;
        header.frame_type = BleIntercomFrameTypeRequest;
        memcpy(out, &header, sizeof(header));
        if(characteristic->data_size) memcpy(out + sizeof(header), characteristic->data, characteristic->data_size);
        /* The exchange stays open, and a lock taken when the value was stored stays held, until
           the matching response is decoded. */
        characteristic->state = BleCharacteristicStateWaitResponse;
        return sizeof(header) + characteristic->data_size;
    case BleCharacteristicStateModifiedRemote:
        header.data_size = 0;
        header.frame_type = BleIntercomFrameTypeResponse;
        memcpy(out, &header, sizeof(header));
        /* Acknowledging ends the remote exchange: the number moves on for the next one and the
           lock taken when the value arrived is released. */
        characteristic->state = BleCharacteristicStateIdle;
        characteristic->sequence_num++;
        kelo_semaphore_release(characteristic->lock);
        return sizeof(header);
    default:
        /* Idle and waiting characteristics have no record to give. The modified-only filter keeps
           them out; the Init request sends without that filter, so there each characteristic must
           be in its initial state or modified. */
        kelo_crash("Wrong encode state");
    }
}

static bool ble_characteristic_decode(BleCharacteristicObject* characteristic,
                                      const BleCharacteristicDataHeader* header, const uint8_t* data) {
    const char* name = characteristic->descriptor->name;
    /* A response only counts while one is awaited. Its sequence number is not compared. */
    if(header->frame_type == BleIntercomFrameTypeResponse &&
       characteristic->state == BleCharacteristicStateWaitResponse) {
        characteristic->state = BleCharacteristicStateIdle;
        characteristic->sequence_num++;
        /* Runs before the lock is released, so a value stored with ble_characteristic_set_data
           keeps the characteristic locked until the callback returns. */
        if(characteristic->tx_done_cb) characteristic->tx_done_cb(characteristic->tx_done_ctx);
        kelo_semaphore_release(characteristic->lock);
        return true;
    }
    /* A remote value is accepted only when no exchange is open and no local value is waiting;
       otherwise it falls through to the decode error. */
    if(header->frame_type == BleIntercomFrameTypeRequest && characteristic->state == BleCharacteristicStateIdle) {
        if(header->seq_num != characteristic->sequence_num) {
            kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - sequence mismatch %ld != %ld", name,
                                  (long)header->seq_num, (long)characteristic->sequence_num);
        }
        /* Takes the lock for the remote value; it is held until the acknowledgement is encoded, so
           a local write cannot replace the value in between. */
        if(!ble_characteristic_set_data_common(characteristic, data, header->data_size)) return false;
        characteristic->state = BleCharacteristicStateModifiedRemote;
        if(characteristic->update_cb) {
            /* The callback receives a pointer to the characteristic's own buffer, which the next
               value overwrites, so it has to copy what it wants to keep. */
            characteristic->update_cb(characteristic->data_size, characteristic->data, characteristic->update_ctx);
        }
        return true;
    }
    kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - DECODE_ERROR!", name);
    return false;
}

/* Drops an open exchange (the lock a phone's value or an unanswered value holds). */
static void ble_characteristic_reset(BleCharacteristicObject* characteristic) {
    if(characteristic->state == BleCharacteristicStateModifiedRemote ||
       characteristic->state == BleCharacteristicStateWaitResponse) {
        kelo_semaphore_release(characteristic->lock);
    }
}

/* ---- the service object ---- */

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, KeloMessageQueue* message_queue,
                                    IntercomChannel* channel) {
    kelo_check(descriptor);
    BleServiceObject* service = calloc(1, sizeof(BleServiceObject));
    kelo_check(service);
    /* The descriptor and its characteristic descriptors are kept by pointer, not copied, so they
       must outlive the service. */
    service->config = descriptor;
    service->message_queue = message_queue;
    /* May be null: sending then fails and records an error instead of using the channel. */
    service->intercom_ch = channel;
    service->service_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    service->error = kelo_string_alloc();
    service->chars = calloc(descriptor->char_count, sizeof(BleCharacteristicObject));
    kelo_check(service->chars);
    for(uint8_t i = 0; i < descriptor->char_count; i++) {
        ble_characteristic_init(&service->chars[i], &descriptor->char_descriptors[i], service);
    }
    ble_service_frame_init(&service->input_frame);
    ble_service_frame_init(&service->output_frame);
    return service;
}

/* The wait is bounded, so each caller has to handle a refusal; those that return nothing simply
   skip their work after the warning. */
static bool ble_service_lock(BleServiceObject* service) {
    if(kelo_mutex_acquire(service->service_lock, BLE_SERVICE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - service lock failed",
                              service->config->name);
        return false;
    }
    return true;
}

static void ble_service_unlock(BleServiceObject* service) {
    if(kelo_mutex_release(service->service_lock) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - service unlock failed",
                              service->config->name);
    }
}

/* Also takes the service out of ready, so queued runs do nothing until an Init response sets it
   again. The text stays until the next error replaces it. */
void ble_service_set_error(BleServiceObject* service, const char* error) {
    kelo_string_set_str(service->error, error);
    service->ready = false;
}

/* The queue entry is just the service pointer and says nothing about the work: ble_service_process
   looks at the input frame to find out. A surplus entry is therefore harmless to the exchange, as
   it ends in an ordinary run. A queue that stays full costs the message, with a warning. */
void ble_service_enqueue_message(BleServiceObject* service) {
    if(kelo_message_queue_put(service->message_queue, &service, BLE_SERVICE_QUEUE_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - unable to enqueue for processing",
                              service->config->name);
    }
}

void ble_service_enqueue_run(BleServiceObject* service) {
    kelo_check(service);
    ble_service_enqueue_message(service);
}

/* Starts the service by placing an Init request in the input frame, as if it had come over the
   link. The actual work, config->init and the first send, then happens in ble_service_process. */
void ble_service_enqueue_init(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_service_lock(service)) return;
    /* Not released here: the filled frame keeps its lock until ble_service_process has consumed
       it. */
    if(ble_service_frame_lock(&service->input_frame)) {
        BleIntercomFrameHeader header = {
            .result = 1,
            .command = BleServiceCommandInit,
            .service_index = service->config->index,
            .num = service->sequence_num,
            .source = BleIntercomFrameSourceService,
            .frame_type = BleIntercomFrameTypeRequest,
            .data_size = 0,
        };
        ble_service_frame_append(&service->input_frame, &header, sizeof(header));
        ble_service_enqueue_message(service);
    }
    ble_service_unlock(service);
}

void ble_service_process_mailbox(BleServiceObject* service, const void* frame, size_t size) {
    kelo_check(service);
    kelo_check(frame);
    /* ble_service_process copies a whole header and subtracts its 14 bytes from the length, so a
       shorter frame must not get in. */
    kelo_check(size >= sizeof(BleIntercomFrameHeader) && size <= BLE_FRAME_MAX);
    /* Waits while an earlier frame is still unprocessed, since there is one input buffer. After
       the timeout the new frame is dropped. */
    if(!ble_service_frame_lock(&service->input_frame)) return;
    ble_service_frame_append(&service->input_frame, frame, size);
    ble_service_enqueue_message(service);
}

/* ---- sending ---- */

static bool ble_service_prepare_send_intercom_frame(BleServiceObject* service, uint8_t command, uint8_t frame_type,
                                                    const uint8_t* pack, size_t pack_size) {
    if(!ble_service_frame_lock(&service->output_frame)) return false;
    BleIntercomFrameHeader header = {
        .result = 1,
        .command = command,
        .service_index = service->config->index,
        .num = service->sequence_num,
        .source = BleIntercomFrameSourceService,
        .frame_type = frame_type,
        .data_size = (uint32_t)pack_size,
    };
    ble_service_frame_append(&service->output_frame, &header, sizeof(header));
    ble_service_frame_append(&service->output_frame, pack, pack_size);
    size_t size = service->output_frame.free_offset;
    /* A missing channel and a partial transmission both count as failure. The frame number
       advances only after a complete send, so a failed one does not use up a number. */
    bool sent = service->intercom_ch &&
                intercom_tx(service->intercom_ch, service->output_frame.buf, size, BLE_TX_TIMEOUT_MS) == size;
    if(sent) {
        service->sequence_num++;
    } else {
        ble_service_set_error(service, "Unable to send data via intercom");
    }
    ble_service_frame_unlock(&service->output_frame);
    return sent;
}

/* Gathers the records of one frame in two passes, first measuring and then encoding. Returns false
   with nothing sent when no characteristic qualifies. States must not change between the passes,
   or the measured size would no longer fit; ble_service_process holds the service lock throughout. */
static bool ble_service_send_data(BleServiceObject* service, uint8_t command, uint8_t frame_type, bool modified_only) {
    uint32_t count = 0;
    size_t values = 0;
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* characteristic = &service->chars[i];
        if(modified_only && !ble_characteristic_is_modified(characteristic)) continue;
        count++;
        values += characteristic->data_size;
    }
    if(count == 0) return false;
    /* An upper bound, because an acknowledgement is counted with its value but written without it.
       Acknowledging one 20-byte value allocates and sends 4 + 9 + 20 = 33 bytes, of which the last
       20 stay zero; the record count tells the reader where to stop. */
    size_t pack_size = sizeof(uint32_t) + sizeof(BleCharacteristicDataHeader) * count + values;
    /* Three values of 255 bytes need 4 + 3 * 264 = 796 bytes and fit in the 990 available; four
       would need 1060 and stop the system. Keep this in mind when adding characteristics to a
       service. */
    kelo_check(pack_size <= BLE_FRAME_MAX - sizeof(BleIntercomFrameHeader));
    uint8_t* pack = calloc(1, pack_size);
    kelo_check(pack);
    memcpy(pack, &count, sizeof(count));
    size_t offset = sizeof(count);
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* characteristic = &service->chars[i];
        if(modified_only && !ble_characteristic_is_modified(characteristic)) continue;
        offset += ble_characteristic_encode(characteristic, pack + offset);
    }
    bool sent = ble_service_prepare_send_intercom_frame(service, command, frame_type, pack, pack_size);
    free(pack);
    return sent;
}

/* ---- receiving ---- */

bool ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* data, size_t size) {
    kelo_check(service);
    uint32_t char_count;
    /* Checked before the count is read, and offset never passes size afterwards, so the unsigned
       subtractions below cannot wrap. */
    if(size < sizeof(char_count)) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - DECODE_ERROR!", service->config->name);
        return false;
    }
    memcpy(&char_count, data, sizeof(char_count));
    size_t offset = sizeof(char_count);
    for(uint32_t i = 0; i < char_count; i++) {
        BleCharacteristicDataHeader header;
        if(size - offset < sizeof(header)) {
            kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - DECODE_ERROR!", service->config->name);
            return false;
        }
        memcpy(&header, data + offset, sizeof(header));
        offset += sizeof(header);
        if(header.index >= service->config->char_count) {
            kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - DECODE_ERROR!", service->config->name);
            return false;
        }
        BleCharacteristicObject* characteristic = &service->chars[header.index];
        /* Refuses an oversized value here, because storing it would hit a check that stops the
           system. With no buffer yet, anything an 8-bit length can hold is allowed. */
        size_t maximum = characteristic->data ? characteristic->max_data_size : UINT8_MAX;
        /* For a 16-byte payload, 4 bytes of count and 9 of header leave 3, so a data_size of 3
           passes and 4 is refused. */
        if(header.data_size > size - offset || header.data_size > maximum) {
            kelo_log_print_format(KeloLogLevelWarn, BLE_CHAR_TAG, "%s - DECODE_ERROR!",
                                  characteristic->descriptor->name);
            return false;
        }
        /* Records are applied one by one. A failure ends the parse, but the values and responses
           before it have already taken effect. */
        if(!ble_characteristic_decode(characteristic, &header, data + offset)) return false;
        offset += header.data_size;
    }
    return true;
}

/* ---- commands ---- */

static bool ble_service_init_request(BleServiceObject* service) {
    /* config->init is optional and runs first, so values it stores are part of the request. If it
       returns false, nothing is sent. The request carries all characteristics, modified or not. */
    if(service->config->init && !service->config->init(service)) return false;
    return ble_service_send_data(service, BleServiceCommandInit, BleIntercomFrameTypeRequest, false);
}

static bool ble_service_init_response(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(!ble_service_parse_intercom_service_data(service, data, size)) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_U5_TAG, "Update command error");
    }
    /* Set whether or not the reply decoded; it is what lets later Run messages through. */
    service->ready = true;
    /* Values written while the exchange was open go out with the next run. */
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        if(service->chars[i].state == BleCharacteristicStateModifiedLocal) {
            /* One message is enough, since a single run sends all modified values together. */
            ble_service_enqueue_message(service);
            break;
        }
    }
    return true;
}

/* config->run can store fresh values just before the send; returning false skips the send. With
   nothing modified, no frame goes out. */
static void ble_service_command_handler_run(BleServiceObject* service) {
    if(service->config->run && !service->config->run(service)) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - run error", service->config->name);
        return;
    }
    ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
}

static void ble_service_command_handler_update(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(!ble_service_parse_intercom_service_data(service, data, size)) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - update decode error",
                              service->config->name);
        return;
    }
    /* Acknowledges the values just received. If the frame held only responses, nothing is modified
       and nothing is sent, which ends the exchange. A local value waiting at this moment travels
       in the same frame, with its own record marked as a request. */
    ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
}

/* The result is true for a successful Init step and for a Run that comes before the service is
   ready; a Run that was carried out, an Update and a Deinit give false, even when they went well. */
static bool ble_service_target_execute(BleServiceObject* service, uint8_t command, uint8_t frame_type,
                                       const uint8_t* data, size_t size) {
    switch(command) {
    case BleServiceCommandInit:
        return frame_type == BleIntercomFrameTypeRequest ? ble_service_init_request(service)
                                                         : ble_service_init_response(service, data, size);
    case BleServiceCommandDeinit:
        return false;
    case BleServiceCommandRun:
        /* Until the Init exchange is over, values wait for it rather than failing the service. */
        if(!service->ready) return true;
        ble_service_command_handler_run(service);
        return false;
    case BleServiceCommandUpdate:
        ble_service_command_handler_update(service, data, size);
        return false;
    default:
        kelo_crash("Unknown command");
    }
}

/* Handles one queue entry under the service lock. A pending input frame goes first; without one
   the entry means a run. If a frame and a local write are both queued, the first call takes the
   frame and the second does the run. */
bool ble_service_process(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_service_lock(service)) return false;
    bool result;
    BleServiceFrame* input = &service->input_frame;
    if(input->pending) {
        BleIntercomFrameHeader header;
        memcpy(&header, input->buf, sizeof(header));
        /* The other side reported a failure: the command is not executed, and the service leaves
           ready with the frame type and command in its error text. */
        if(!header.result) {
            KeloString* error =
                kelo_string_alloc_printf("Error, frame_type: %d, cmd: %d", header.frame_type, header.command);
            ble_service_set_error(service, kelo_string_get_cstr(error));
            kelo_string_free(error);
            result = false;
        } else {
            /* Trusts neither length alone: with 16 bytes received after the header, a data_size of
               20 is cut to 16 and one of 10 is used as it is. */
            size_t available = input->free_offset - sizeof(header);
            size_t size = header.data_size < available ? header.data_size : available;
            result = ble_service_target_execute(service, header.command, header.frame_type, input->buf + sizeof(header),
                                                size);
        }
        /* Has to follow the execution, which reads straight from this buffer; unlocking zeroes it
           and lets the next frame in. */
        ble_service_frame_unlock(input);
    } else {
        result = ble_service_target_execute(service, BleServiceCommandRun, BleIntercomFrameTypeRequest, NULL, 0);
    }
    ble_service_unlock(service);
    return result;
}

void ble_service_deinit(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_service_lock(service)) return;
    ble_service_target_execute(service, BleServiceCommandDeinit, BleIntercomFrameTypeRequest, NULL, 0);
    /* A frame that was posted but not yet processed would otherwise keep its lock and block the
       next Init. Its leftover queue entry then finds no pending input and a service that is not
       ready, so it does nothing. */
    ble_service_frame_unlock(&service->input_frame);
    ble_service_frame_unlock(&service->output_frame);
    for(uint8_t i = 0; i < service->config->char_count; i++) ble_characteristic_reset(&service->chars[i]);
    service->ready = false;
    ble_service_unlock(service);
}

/* ---- calls ---- */

void ble_service_write_data(BleServiceObject* service, uint8_t index, const void* data, size_t size) {
    kelo_check(service);
    kelo_check(index < service->config->char_count);
    kelo_check(data);
    kelo_check(size > 0);
    if(!ble_service_lock(service)) return;
    /* The value can be refused while an earlier one is still unanswered; it is then not kept for
       later. The message is queued either way and sends whatever else is modified. */
    ble_characteristic_set_data(&service->chars[index], data, size);
    ble_service_enqueue_message(service);
    ble_service_unlock(service);
}

/* Replaces any earlier callback; null removes it together with its context. The callback runs from
   the decoding of a remote value, with the service lock held when that comes through
   ble_service_process. If the lock cannot be taken here, the old callback stays in place. */
void ble_service_register_update_callback(BleServiceObject* service, uint16_t index, BleDataUpdatedCallback callback,
                                          void* context) {
    kelo_check(service);
    kelo_check(index < service->config->char_count);
    if(!ble_service_lock(service)) return;
    service->chars[index].update_cb = callback;
    service->chars[index].update_ctx = callback ? context : NULL;
    ble_service_unlock(service);
}

/* Called once the co-processor has answered a value, not when the frame is handed to the intercom.
   Replacement, removal with null and a failed lock behave as for the update callback. */
void ble_service_register_transmission_done_callback(BleServiceObject* service, uint16_t index,
                                                     BleDataTransmitDoneCallback callback, void* context) {
    kelo_check(service);
    kelo_check(index < service->config->char_count);
    if(!ble_service_lock(service)) return;
    service->chars[index].tx_done_cb = callback;
    service->chars[index].tx_done_ctx = callback ? context : NULL;
    ble_service_unlock(service);
}

/* Read without the service lock, so the answer is a snapshot that may be outdated as soon as it
   returns. */
bool ble_service_is_ready(BleServiceObject* service) {
    kelo_check(service);
    return service->ready;
}

const char* ble_service_get_name(BleServiceObject* service) {
    kelo_check(service);
    return service->config->name;
}

void ble_service_get_error(BleServiceObject* service, KeloString* error) {
    kelo_check(service);
    kelo_check(error);
    kelo_string_set(error, service->error);
}
