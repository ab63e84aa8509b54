// Service frames come from the co-processor. Whatever arrives, the decoder reads only inside the
// frame, indexes only the service's characteristics, stores no value beyond its maximum and leaves
// every characteristic in one of its states.
#include <ble_service_i.h>
#include <kelo_log.h>
#include <kelo_message_queue.h>
#include <kernel_fixture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Input: the service (first byte), the starting state of each characteristic (second byte, two bits
// each), then the service data.
void run(const uint8_t* data, size_t size) {
    if (size < 2) return;
    // One object per service for every input (objects are never freed); each input sets its states.
    static KeloMessageQueue* queue = kelo_message_queue_alloc(64, sizeof(BleServiceObject*));
    static BleServiceObject* services[BleServiceIndexCount] = {};
    kelo_message_queue_reset(queue);
    size_t index = data[0] % BleServiceIndexCount;
    const BleServiceDescriptor* descriptor = &service_config[index];
    if (!services[index]) services[index] = ble_service_alloc(descriptor, queue, nullptr);
    BleServiceObject* service = services[index];
    static constexpr uint8_t kStates[] = {BleCharacteristicStateInit, BleCharacteristicStateIdle,
                                          BleCharacteristicStateWaitResponse, BleCharacteristicStateModifiedLocal};
    for (uint8_t i = 0; i < descriptor->char_count; i++) {
        BleCharacteristicObject* c = &service->chars[i];
        kelo_semaphore_release(c->lock);  // free whatever the last input left open
        c->state = kStates[(data[1] >> (2 * i)) & 3];
        if (c->state != BleCharacteristicStateIdle && c->state != BleCharacteristicStateInit) {
            kelo_semaphore_acquire(c->lock, 0);
        }
    }
    // An exact copy, so that a read past its end is the sanitiser's to see.
    std::vector<uint8_t> frame(data + 2, data + size);
    ble_service_parse_intercom_service_data(service, frame.data(), frame.size());
    for (uint8_t i = 0; i < descriptor->char_count; i++) {
        const BleCharacteristicObject* c = &service->chars[i];
        if (c->state > BleCharacteristicStateWaitResponse) abort();
        if (c->data && c->data_size > c->max_data_size) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool log_ready = false;
    if (!log_ready) {
        kelo_log_init();
        kelo_log_set_level(KeloLogLevelNone);
        log_ready = true;
    }
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    kernel_fixture::run([&] { run(data, size); });
    return 0;
}
