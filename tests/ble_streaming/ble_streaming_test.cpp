// The BLE stream's thread against a publisher in virtual time, over stand-ins for the BLE service's
// HM10 writes and transmit-done: the chunks of a message, a missing confirmation, a stop during a long
// send, and the transport that exists exactly while the status is Connected.
#include <ble_streaming.h>
#include <gtest/gtest.h>
#include <kelo_check.h>
#include <kelo_hal_rtc.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_semaphore.h>
#include <kelo_thread.h>
#include <state_publisher_i.h>

#include <atomic>
#include <vector>

#include "firmware_fixture.h"

namespace {

uint8_t front_buffer[72 * 16 * 3];
Gui* const kGui = reinterpret_cast<Gui*>(0x1000);
Ble* const kBle = reinterpret_cast<Ble*>(0x2000);

BleDataTransmitDoneCallback tx_done;
void* tx_done_context;
std::vector<size_t> chunks;
bool confirm = true;
size_t slow_chunk = 0;  // the chunk after which the sender pauses, so that the test can stop it
KeloSemaphore* slow_reached;

}  // namespace

extern "C" {
void __wrap_gui_lock(Gui*) {}
void __wrap_gui_unlock(Gui*) {}
uint8_t* __wrap_gui_display_get_frame_buffer(Gui*, GuiDisplayId) { return front_buffer; }
void __wrap_ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleDataTransmitDoneCallback cb, void* ctx) {
    kelo_check(ble == kBle && channel == BleUartChannelHM10);
    tx_done = cb;
    tx_done_context = ctx;
}
// Records the size of each chunk and, while `confirm` is set, reports transmit-done before
// returning, so the sender has its confirmation by the time the call ends.
void __wrap_ble_uart_tx_data(Ble* ble, BleUartChannel channel, const void* data, size_t size) {
    kelo_check(ble == kBle && channel == BleUartChannelHM10 && data && size <= BLE_UART_DATA_MAX);
    chunks.push_back(size);
    // Wakes the test once the chosen chunk is recorded, then holds the sender for 50 ms before the
    // confirmation, which leaves the test time to stop the stream in the middle of a message. Zero
    // turns this off.
    if (slow_chunk && chunks.size() == slow_chunk) {
        kelo_semaphore_release(slow_reached);
        kelo_delay_ms(50);
    }
    if (confirm && tx_done) tx_done(tx_done_context);
}
}

namespace {

StatePublisher* publisher;
KeloSemaphore* ready;

// Owns the publisher from allocation to release. `ready` is released only after the record exists,
// so the test can create a stream and read `publisher` from then on. The loop runs until the test
// stops it, and then the publisher is freed on this same thread.
int32_t publisher_thread(void*) {
    publisher = state_publisher_alloc_core(kGui);
    state_publisher_start(publisher);
    kelo_record_create(RECORD_STATE_PUBLISHER, publisher);
    kelo_check(kelo_semaphore_release(ready) == KeloStatusOk);
    kelo_event_loop_run(publisher->event_loop);
    state_publisher_free(publisher);
    return 0;
}

// Each run has its publisher under the record, withdrawn once the stream has stopped.
void with_stream(const std::function<void(BleStreaming*)>& body) {
    chunks.clear();
    confirm = true;
    slow_chunk = 0;
    kelo_hal_rtc_init_early();
    firmware_fixture::run([&] {
        kelo_hal_rtc_init();
        ready = kelo_semaphore_alloc(1, 0);
        slow_reached = kelo_semaphore_alloc(1, 0);
        KeloThread* thread = kelo_thread_alloc_ex("StatePublisherSrv", 16384, publisher_thread, nullptr);
        kelo_thread_start(thread);
        kelo_check(kelo_semaphore_acquire(ready, KeloWaitForever) == KeloStatusOk);
        BleStreaming* stream = ble_streaming_alloc(kBle);
        body(stream);
        // Ends the stream whatever status the body left it in, while the publisher is still alive.
        ble_streaming_update(stream, BleServiceStatusReset);
        kelo_check(kelo_record_destroy(RECORD_STATE_PUBLISHER));
        // Lets the publisher's thread leave its loop and free the publisher; the join waits for
        // that before the semaphores go.
        kelo_event_loop_stop(publisher->event_loop);
        kelo_check(kelo_thread_join(thread));
        kelo_thread_free(thread);
        kelo_semaphore_free(ready);
        kelo_semaphore_free(slow_reached);
    });
}

// Hands a message straight to the stream's callback, past the publisher, so a test picks the exact
// size. The caller's reference is dropped as soon as the callback returns.
void send(BleStreaming* stream, size_t size) {
    SharedByteArray_t message = shared_byte_array_alloc();
    std::vector<uint8_t> bytes(size, 0x5a);
    state_byte_array_append(shared_byte_array_get_bytes(message), bytes.data(), bytes.size());
    ble_stream_state_publisher_callback(message, stream);
    shared_byte_array_release(message);
}

TEST(BleStreaming, AMessageGoesOutInChunksOf237) {
    with_stream([](BleStreaming* stream) {
        ble_streaming_update(stream, BleServiceStatusConnected);
        kelo_delay_ms(1500);  // the first frame and heartbeats go out
        // Forgets the chunks of the publisher's own messages, so that only the 600 bytes sent next
        // are counted: 237 + 237 + 126.
        chunks.clear();
        send(stream, 600);
        kelo_delay_ms(10);
        EXPECT_EQ(chunks, (std::vector<size_t>{237, 237, 126}));
    });
}

TEST(BleStreaming, AnUnconfirmedChunkEndsItsMessage) {
    with_stream([](BleStreaming* stream) {
        ble_streaming_update(stream, BleServiceStatusConnected);
        // Both sends and their waits end about 2700 ms after the connection, meant to fall before
        // another heartbeat could add chunks.
        kelo_delay_ms(2100);  // just after a heartbeat
        confirm = false;
        chunks.clear();
        send(stream, 600);
        kelo_delay_ms(300);
        send(stream, 300);
        kelo_delay_ms(300);
        // Of 600 bytes, 363 are given up after the first chunk, and of 300 bytes, 63. The second
        // 237 also shows that a failed message does not block the next one.
        EXPECT_EQ(chunks, (std::vector<size_t>{237, 237})) << "the first chunk of each message";
    });
}

TEST(BleStreaming, AStopDuringALongSendEndsAfterTheCurrentChunk) {
    with_stream([](BleStreaming* stream) {
        ble_streaming_update(stream, BleServiceStatusConnected);
        kelo_delay_ms(1500);
        chunks.clear();
        slow_chunk = 2;
        send(stream, 6 * 237);
        // Returns when the second of six chunks has been recorded and its sender is in the 50 ms
        // pause.
        kelo_check(kelo_semaphore_acquire(slow_reached, KeloWaitForever) == KeloStatusOk);
        uint32_t before = kelo_get_tick();
        ble_streaming_update(stream, BleServiceStatusAdvertising);
        EXPECT_LT(kelo_get_tick() - before, 250u) << "no wait for the rest of the message";
        // The second chunk is still confirmed, so it is the stop that keeps the other four from
        // going out.
        EXPECT_EQ(chunks.size(), 2u);
    });
}

TEST(BleStreaming, TheTransportExistsExactlyWhileConnected) {
    with_stream([](BleStreaming* stream) {
        // Once registered, a transport takes slot 0; a second start adds none.
        ble_streaming_update(stream, BleServiceStatusConnected);
        ble_streaming_update(stream, BleServiceStatusConnected);
        kelo_delay_ms(10);
        // The probe's handle tells which slots are taken: 1 means that only slot 0 is in use,
        // while a second stream transport would push it to 2.
        StatePublisherTransportHandle probe = state_publisher_add_transport(
            publisher, StatePublisherTransportClassWebSocket, 100, {0, 0}, [](SharedByteArray_t, void*) {}, nullptr);
        EXPECT_EQ(probe, 1) << "one stream transport";
        state_publisher_del_transport(publisher, probe);
        // No delay follows: the slot must be free by the time the update returns.
        ble_streaming_update(stream, BleServiceStatusAdvertising);
        probe = state_publisher_add_transport(
            publisher, StatePublisherTransportClassWebSocket, 100, {0, 0}, [](SharedByteArray_t, void*) {}, nullptr);
        EXPECT_EQ(probe, 0) << "the stream's transport is gone";
        state_publisher_del_transport(publisher, probe);
        chunks.clear();
        // Longer than the 1500 ms in which the other tests expect frames and heartbeats while
        // connected, so silence here means the stream has ended.
        kelo_delay_ms(2000);
        EXPECT_TRUE(chunks.empty());
    });
}

}  // namespace
