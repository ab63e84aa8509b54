// The HTTP API's audio play route on the real route tables over the real audio service (the SAI ring
// and the amplifier model on the board): what it answers and what the speaker played. The other
// services the API calls are the fakes of api_fakes.cpp.
#include <api_audio.h>
#include <audio.h>
#include <board_ns4168_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_sai.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <usb_network.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "root_api_client.h"
#include "storage_fixture.h"

extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

int g_record;

size_t sounding_samples() {
    std::vector<int16_t> samples(board_ns4168_host_samples(nullptr, 0));
    board_ns4168_host_samples(samples.data(), samples.size());
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }));
}

// Polls (in the kernel's time) until the amplifier is off; false when it stays on for 2 s.
bool amplifier_goes_off() {
    for (int i = 0; i < 200 && board_ns4168_host_is_on(); i++) kelo_delay_ms(10);
    return !board_ns4168_host_is_on();
}

// A file that cannot be opened is refused with 400 at once, whether the play would start it or only
// queue it behind the route's own 100 ms hold-off; a file that is there is answered 200 and heard.
TEST(ApiAudio, PlayRefusesAMissingFileDuringAndAfterTheHoldOff) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    board_ns4168_host_attach();
    storage_fixture::run(card, [](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, API_AUDIO_ASSETS_ROOT));
        ASSERT_TRUE(storage_simply_mkdir(storage, API_AUDIO_ASSETS_ROOT "/app"));
        const std::vector<int16_t> beep(600, 3000);
        ASSERT_TRUE(storage_simply_write_entire_file(storage, API_AUDIO_ASSETS_ROOT "/app/beep.snd", beep.data(),
                                                     beep.size() * sizeof(int16_t)));
        ASSERT_TRUE(kelo_hal_sai_init());
        KeloThread* thread = kelo_thread_alloc_service("AudioSrv", 2048, audio_srv, nullptr);
        kelo_thread_set_appid(thread, "audio");
        kelo_thread_start(thread);
        Audio* audio = static_cast<Audio*>(kelo_record_open(RECORD_AUDIO));
        kelo_record_create(RECORD_USB_NETWORK, &g_record);
        api_fakes_create_records();  // the other services' stand-ins: the audio service's record is real
        RootRoutes api;
        auto play = [&](const char* file) {
            return api.reply("POST", std::string("/api/audio/play?application_name=app&path=") + file).status;
        };
        for (bool held : {false, true}) {
            SCOPED_TRACE(held ? "after the hold-off" : "during the hold-off");
            if (held) {
                audio_enable(audio);  // an application holding the speaker, its hold-off over
                kelo_delay_ms(150);
            }
            board_ns4168_host_clear_samples();
            EXPECT_EQ(play("missing.snd"), 400);
            EXPECT_EQ(play("beep.snd"), 200);
            if (held) audio_disable(audio);
            EXPECT_TRUE(amplifier_goes_off());
            EXPECT_EQ(sounding_samples(), beep.size() - 1);  // the fade-in's first sample is silent
        }
        storage_fixture::log_take();
    });
    board_ns4168_host_detach();
}

}  // namespace
