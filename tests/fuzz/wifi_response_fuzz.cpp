// WifiControl payloads come from the co-processor. Whatever arrives, in any size, type and status, the
// service answers its pending scan at most once, copies at most min(max_count, 28) records into the
// caller's array and no more, and drops what answers nothing.
#include <kelo_log.h>
#include <kelo_message_queue.h>
#include <kelo_semaphore.h>
#include <kelo_state.h>
#include <kernel_fixture.h>
#include <vantrel_app_tables.h>
#include <wifi_i.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {wifi_srv, "WifiSrv", "wifi", 4096, VantrelInternalApplicationFlagDefault},
};
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

namespace {

constexpr uint8_t kGuard = 0xA5;

// Input: max_count, then payloads, each a length byte pair (little-endian, modulo 1100) and its bytes.
void run(const uint8_t* data, size_t size) {
    if (size < 1) return;
    uint8_t max_count = static_cast<uint8_t>(data[0] % 40 + 1);
    data++;
    size--;
    // One record for every input (a state is never freed); each input starts it afresh.
    static Wifi* wifi = nullptr;
    if (!wifi) {
        wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
        wifi->response_queue = kelo_message_queue_alloc(3, sizeof(WifiResponse));
        wifi->backend_overflow = kelo_message_queue_alloc(1, sizeof(WifiResponse));
        wifi->api_semaphore = kelo_semaphore_alloc(1, 0);
        wifi->state = kelo_state_alloc(sizeof(WifiInfo));
    }
    kelo_message_queue_reset(wifi->response_queue);
    kelo_message_queue_reset(wifi->backend_overflow);
    while (kelo_semaphore_acquire(wifi->api_semaphore, 0) == KeloStatusOk) {
    }
    WifiInfo info;
    wifi_info_reset(&info);
    info.state = WifiStateDisconnected;
    kelo_state_set(wifi->state, &info);

    WifiScanResult results[41];
    std::memset(results, kGuard, sizeof(results));
    size_t count = 1000;
    WifiStatus status = WifiStatusMax;
    wifi->current.request_type = WifiRequestTypeScan;
    wifi->current.status = &status;
    wifi->current.scan = {results, &count, max_count};
    wifi->awaiting_answer = true;

    uint8_t payload[1100];
    while (size >= 2) {
        size_t length = (data[0] | (data[1] << 8)) % sizeof(payload);
        data += 2;
        size -= 2;
        if (length > size) length = size;
        // A response is always read as a whole record: a short one is padded as the link's frame would be.
        std::memset(payload, 0, sizeof(payload));
        std::memcpy(payload, data, length);
        wifi_control_receive(payload, length, wifi);
        wifi_handle_responses(wifi);
        data += length;
        size -= length;
        // The state never leaves Disconnected: nothing here may start a connection.
        kelo_state_get(wifi->state, &info);
        if (info.state != WifiStateDisconnected) abort();
    }
    if (status != WifiStatusMax) {
        if (kelo_semaphore_get_count(wifi->api_semaphore) != 1) abort();
        if (status == WifiStatusOk && (count > max_count || count > WIFI_SCAN_RECORDS_MAX)) abort();
        if (status != WifiStatusOk && count != 1000) abort();
    } else if (count != 1000) {
        abort();
    }
    size_t written = status == WifiStatusOk ? count : 0;
    for (size_t i = written; i < 41; i++) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&results[i]);
        for (size_t b = 0; b < sizeof(WifiScanResult); b++) {
            if (bytes[b] != kGuard) abort();
        }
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
    // A bare kernel task per input: the handling needs a thread context, and this one leaves nothing
    // behind on the firmware heap.
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    kernel_fixture::run([&] { run(data, size); });
    return 0;
}
