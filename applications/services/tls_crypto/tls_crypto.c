/* The TLS crypto service: requests to the co-processor's key, one at a time, and their answers. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "tls_crypto_i.h"

#define TAG TLS_CRYPTO_TAG

/* Indexed by status value: a status added before TlsCryptoStatusMax without a text here would
   leave a null pointer in its place. */
static const char* const tls_crypto_status_texts[TlsCryptoStatusMax] = {
    [TlsCryptoStatusOk] = "Ok",
    [TlsCryptoStatusErrorTimeout] = "ErrorTimeout",
    [TlsCryptoStatusErrorInternal] = "ErrorInternal",
};

/* The bound keeps the lookup inside the table: 2 gives "ErrorInternal", 3 gives "Unknown". */
const char* tls_crypto_status_get_text(TlsCryptoStatus status) {
    return status < TlsCryptoStatusMax ? tls_crypto_status_texts[status] : "Unknown";
}

/* Crashes on a type other than 0 or 1. The service matches a response against its request before
   the type is named. */
static const char* tls_crypto_request_type_name(uint8_t type) {
    switch(type) {
    case TlsCryptoRequestTypeGetCertificate:
        return "GetCertificate";
    case TlsCryptoRequestTypeSignMessage:
        return "SignMessage";
    default:
        kelo_crash("Invalid TlsCryptoRequestType value");
    }
}

/* ---- the callers' side ---- */

static TlsCryptoStatus tls_crypto_send_api_message(TlsCrypto* instance, TlsCryptoApiMessage* message) {
    kelo_check(instance);
    /* The service thread is the one that sets the lock, so a call from it would wait for itself
       without end. */
    kelo_check(kelo_thread_get_current_id() != instance->thread);
    /* The service stores a status only after a matching response, so this preset is what the
       caller gets when the slot stays taken, the send fails or no answer comes. */
    TlsCryptoStatus status = TlsCryptoStatusErrorTimeout;
    /* The queued message points at this frame's status, at the lock and at the caller's buffers.
       They stay valid because this function does not return before the lock is set. */
    message->status = &status;
    message->lock = kelo_event_flag_alloc();
    if(kelo_message_queue_put(instance->api_queue, message, TLS_CRYPTO_API_TIMEOUT_MS) != KeloStatusOk) {
        /* Another caller's request holds the one slot. */
        kelo_event_flag_set(message->lock, TLS_CRYPTO_LOCK_DONE);
    }
    /* A time limit here would let the frame go while the service may still write through those
       pointers. After a failed put the flag is already set and the wait ends at once. */
    kelo_event_flag_wait(message->lock, TLS_CRYPTO_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
    return status;
}

/* On ErrorTimeout the certificate is left as it was, so the status must be looked at first. */
TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id,
                                           TlsCryptoCertificate* certificate) {
    kelo_check(key_id < TlsCryptoKeyIdMax);
    kelo_check(certificate);
    TlsCryptoApiMessage message = {.type = TlsCryptoApiMessageTypeGetCertificate};
    message.get_cert.key_id = key_id;
    message.get_cert.certificate = certificate;
    return tls_crypto_send_api_message(instance, &message);
}

/* The message is not copied here: the service thread reads message_data while the caller blocks,
   so it must not change during the call. */
TlsCryptoStatus tls_crypto_sign(TlsCrypto* instance, TlsCryptoKeyId key_id, const void* message_data,
                                size_t message_len, TlsCryptoSignature* signature) {
    kelo_check(key_id < TlsCryptoKeyIdMax);
    kelo_check(message_data);
    /* tls_crypto_build_request copies this many bytes into the request's 800-byte array without a
       check of its own. */
    kelo_check(message_len > 0 && message_len <= TLS_CRYPTO_MESSAGE_MAX);
    kelo_check(signature);
    TlsCryptoApiMessage message = {.type = TlsCryptoApiMessageTypeSignMessage};
    message.sign_message.key_id = key_id;
    message.sign_message.data = message_data;
    message.sign_message.data_len = message_len;
    message.sign_message.signature = signature;
    return tls_crypto_send_api_message(instance, &message);
}

/* ---- the link's receive thread ---- */

void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context) {
    TlsCrypto* instance = context;
    kelo_check(instance);
    kelo_check(data);
    /* The queue's items are whole TlsCryptoResponse records, so a shorter one would be read past
       its end. */
    kelo_check(size == TLS_CRYPTO_RESPONSE_SIZE);
    /* If the one slot is not free within 100 ms, the new answer is lost and a request waiting for
       it ends with ErrorTimeout. An answer that comes after its request has ended stays in the
       slot until a later request skips it by its id. */
    if(kelo_message_queue_put(instance->response_queue, data, TLS_CRYPTO_RX_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Dropping response");
    }
}

/* ---- the service thread ---- */

static void tls_crypto_build_request(TlsCrypto* instance, const TlsCryptoApiMessage* message,
                                     TlsCryptoRequest* request) {
    /* Works because both type enums use the same values, 0 for GetCertificate and 1 for
       SignMessage; they must be changed together. */
    request->type = message->type;
    if(message->type == TlsCryptoApiMessageTypeGetCertificate) {
        request->key_id = (uint8_t)message->get_cert.key_id;
    } else if(message->type == TlsCryptoApiMessageTypeSignMessage) {
        request->key_id = (uint8_t)message->sign_message.key_id;
        memcpy(request->message, message->sign_message.data, message->sign_message.data_len);
        request->message_length = (uint32_t)message->sign_message.data_len;
    } else {
        kelo_crash("Invalid TlsCryptoApiMessageType value");
    }
    /* Consecutive requests get different ids, so a late answer to request 41 is not taken for one
       to request 42. The counter has 16 bits and goes from 65535 back to 0. */
    request->id = instance->current_request_id++;
}

static bool tls_crypto_send_request(TlsCrypto* instance, const TlsCryptoRequest* request) {
    return intercom_tx(instance->intercom_ch, request, sizeof(*request), TLS_CRYPTO_SEND_TIMEOUT_MS) ==
           sizeof(*request);
}

/* Takes answers until one of the request's type and id comes; false when none comes in time. */
static bool tls_crypto_wait_for_response_to_request(TlsCrypto* instance, const TlsCryptoRequest* request,
                                                    TlsCryptoResponse* response) {
    for(;;) {
        /* The time limit starts anew with each answer taken: a stale one after 900 ms leaves
           another 1000 ms, so up to 1900 ms in all. */
        if(kelo_message_queue_get(instance->response_queue, response, TLS_CRYPTO_RESPONSE_TIMEOUT_MS) != KeloStatusOk) {
            return false;
        }
        if(response->type == request->type && response->id == request->id) return true;
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Skipping response %u (%hu) to %u (%hu)", response->type,
                              response->id, request->type, request->id);
    }
}

static void tls_crypto_log_response_status(const TlsCryptoResponse* response, TlsCryptoStatus status) {
    const char* name = tls_crypto_request_type_name(response->type);
    if(status != TlsCryptoStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s (%hu) failed with error: %d", name, response->id,
                              (int)status);
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "%s OK", name);
    }
}

/* A length beyond the record is the co-processor's fault: nothing is copied and the call fails. */
static TlsCryptoStatus tls_crypto_bad_length(uint32_t length, const char* name) {
    kelo_log_print_format(KeloLogLevelError, TAG, "Bad length %lu in %s response", (unsigned long)length, name);
    return TlsCryptoStatusErrorInternal;
}

/* Runs while the caller blocks and writes straight into the caller's certificate or signature. The
   payload is copied whatever the status says, and a bad length overrides the status: Ok with a
   certificate length of 900 ends as ErrorInternal with length 0. */
void tls_crypto_process_response(const TlsCryptoApiMessage* message, const TlsCryptoResponse* response) {
    const char* name = tls_crypto_request_type_name(response->type);
    if(message->type != TlsCryptoApiMessageTypeGetCertificate && message->type != TlsCryptoApiMessageTypeSignMessage) {
        kelo_crash("Invalid TlsCryptoApiMessageType value");
    }
    /* The response's union is read by its own type and the caller's by the message type, so the
       two must agree before either is touched. */
    if(response->type != message->type) kelo_crash("Invalid TlsCryptoRequestType value");
    /* A code the device does not know is the co-processor's fault too: callers get a status of the enum. */
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    if(response->status < TlsCryptoStatusMax) {
        status = (TlsCryptoStatus)response->status;
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "Bad status %u in %s response", response->status, name);
    }
    if(response->type == TlsCryptoRequestTypeGetCertificate) {
        TlsCryptoCertificate* certificate = message->get_cert.certificate;
        /* A length of 800 still passes. The whole array is copied, so bytes past the length carry
           no meaning. */
        if(response->certificate.length > TLS_CRYPTO_CERTIFICATE_MAX) {
            status = tls_crypto_bad_length(response->certificate.length, name);
            certificate->length = 0;
        } else {
            memcpy(certificate->bytes, response->certificate.bytes, TLS_CRYPTO_CERTIFICATE_MAX);
            certificate->length = response->certificate.length;
        }
    } else {
        TlsCryptoSignature* signature = message->sign_message.signature;
        /* The signature shares the union but has its length at offset 84 of the record, where a
           certificate has it at 804. */
        if(response->signature.length > TLS_CRYPTO_SIGNATURE_MAX) {
            status = tls_crypto_bad_length(response->signature.length, name);
            signature->length = 0;
        } else {
            memcpy(signature->bytes, response->signature.bytes, TLS_CRYPTO_SIGNATURE_MAX);
            signature->length = response->signature.length;
        }
    }
    *message->status = status;
    tls_crypto_log_response_status(response, status);
}

void tls_crypto_run(TlsCrypto* instance) {
    TlsCryptoApiMessage message;
    kelo_check(kelo_message_queue_get(instance->api_queue, &message, KeloWaitForever) == KeloStatusOk);
    TlsCryptoRequest request;
    TlsCryptoResponse response;
    tls_crypto_build_request(instance, &message, &request);
    if(!tls_crypto_send_request(instance, &request)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to send request %hu", request.id);
    } else if(!tls_crypto_wait_for_response_to_request(instance, &request, &response)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "No response to request %hu", request.id);
    } else {
        tls_crypto_process_response(&message, &response);
    }
    /* Reached on all three paths above, since the caller waits without limit. It must stay the
       last step: once the flag is set, the caller may free it and leave its frame, and the
       pointers in message are dead. */
    kelo_event_flag_set(message.lock, TLS_CRYPTO_LOCK_DONE);
}

static TlsCrypto* tls_crypto_alloc(void) {
    TlsCrypto* instance = malloc(sizeof(TlsCrypto));
    instance->api_queue = kelo_message_queue_alloc(1, sizeof(TlsCryptoApiMessage));
    instance->response_queue = kelo_message_queue_alloc(1, sizeof(TlsCryptoResponse));
    /* The service thread runs this, so its id is the one callers are checked against. */
    instance->thread = kelo_thread_get_current_id();
    instance->intercom = kelo_record_open(INTERCOM_RECORD);
    /* Both queues must exist by now, as the callback puts arriving records into response_queue. */
    instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdTlsCrypto,
                                                  tls_crypto_intercom_rx_callback, instance);
    /* Published last, so that a thread opening the record finds the queues and the channel ready. */
    kelo_record_create(RECORD_TLS_CRYPTO, instance);
    return instance;
}

int32_t tls_crypto_srv(void* context) {
    (void)context;
    TlsCrypto* instance = tls_crypto_alloc();
    for(;;) {
        tls_crypto_run(instance);
    }
}
