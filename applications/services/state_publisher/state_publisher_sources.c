/* The publisher's sources: each service's change notification and its conversion into a state update.
 * Notifications that carry their data are converted in the notifying thread; the others post a small
 * message so that the publisher's thread reads the service. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_state.h"
#include "nolt_timer_json.h"
#include "state_publisher_i.h"
#include "tzutil.h"

/* Connects the publisher to the device's services and schedules what they report for all transport
   classes. A callback either converts its argument on the spot or posts a typed message, whose
   handler in the table below reads the service and converts the result. Conversions know nothing
   of the publisher: they return a new update, and its ownership moves on to the scheduling call.
   Handlers use the service handles stored in the publisher, so these are opened before the first
   subscription. The service entry subscribes first, then starts the heartbeat and streamer, and
   runs the loop last. */
#define TAG STATE_MESSAGE_LOG_TAG

/* A NULL text becomes an empty string and a long one is cut to size - 1 characters, with its
   terminator kept. Going through %s keeps percent signs in the text from being read as a format. */
static void state_publisher_copy_text(char* out, size_t size, const char* text) {
    snprintf(out, size, "%s", text ? text : "");
}

/* ---- conversions ---- */

SharedUpdate* state_publisher_convert_brightness(const BrightnessControlState* state) {
    kelo_check(state);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_brightness_tag);
    TVK_State_Brightness* brightness = &shared_update_get_record(update)->state.brightness;
    /* Any mode other than Manual goes out as automatic, which carries no setting. The effective
       brightness is sent in both cases. */
    if(state->mode == BrightnessControlBrightnessModeManual) {
        brightness->which_setting = TVK_State_Brightness_manual_tag;
        brightness->setting.manual.brightness = state->brightness_setting;
    } else {
        brightness->which_setting = TVK_State_Brightness_automatic_tag;
    }
    brightness->actual_brightness = state->effective_brightness;
    return update;
}

/* Keeps the cast inside the range of uint32_t, outside which it is undefined. The negated
   comparison sends NaN to 0 together with zero and negative values. As a float the upper bound is
   2^32, so values from there up become UINT32_MAX. Fractions are cut off: 3712.9 gives 3712. */
static uint32_t state_publisher_millivolts(float value) {
    if(!(value > 0.0f)) return 0;
    if(value >= 4294967295.0f) return UINT32_MAX;
    return (uint32_t)value;
}

SharedUpdate* state_publisher_convert_power(const PowerInfo* info) {
    kelo_check(info);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_power_tag);
    TVK_State_Power* power = &shared_update_get_record(update)->state.power;
    power->which_state = TVK_State_Power_known_tag;
    TVK_State_PowerState* known = &power->state.known;
    /* The charge state is the index into this table, so a state added to the power service needs
       an entry here. */
    static const TVK_State_BatteryStatus statuses[] = {
        [PowerChargeStateDischarging] = TVK_State_BatteryStatus_DISCHARGING,
        [PowerChargeStateCharging] = TVK_State_BatteryStatus_CHARGING,
        [PowerChargeStateCharged] = TVK_State_BatteryStatus_CHARGED,
    };
    known->battery_status = statuses[power_info_charge_state(info)];
    known->battery_charge_percent = info->charge;
    known->battery_voltage_mv = state_publisher_millivolts(info->voltage_battery);
    known->battery_current_ma = info->current_battery;
    known->usb_voltage_mv = state_publisher_millivolts(info->voltage_usb);
    return update;
}

/* The offset is in minutes: {-4, 30} gives -4 * 60 + 30 = -210. It comes from the zone itself,
   while the abbreviation is looked up for the moment given by utc, since daylight saving can
   change it. */
SharedUpdate* state_publisher_convert_timezone(const utz_zone_t* zone, const DateTime* utc) {
    kelo_check(zone && utc);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_timezone_tag);
    TVK_State_Timezone* timezone = &shared_update_get_record(update)->state.timezone;
    state_publisher_copy_text(timezone->name, sizeof(timezone->name), zone->name);
    /* The zone's hours carry the sign and its minutes count east from them: -03:30 is {-4, 30}. */
    timezone->offset = zone->offset.hours * 60 + zone->offset.minutes;
    TzutilTzInfo info;
    /* Without a zone name, or when the lookup fails, abbr stays the empty string of the zeroed
       update and the name and offset still go out. */
    if(zone->name && tzutil_get_info_by_name(zone->name, utc, &info)) {
        tzutil_get_abbr(&info, timezone->abbr, sizeof(timezone->abbr));
    }
    return update;
}

/* Takes the volume as a fraction where 1.0 is 100 percent and rounds to the nearest percent: 0.376
   becomes 38, not 37. */
SharedUpdate* state_publisher_convert_audio(float volume) {
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_audio_volume_tag);
    long percent = lroundf(volume * 100.0f);
    /* The limits apply before the value is narrowed to eight bits. Otherwise a volume of 3.0 would
       give 300 and wrap to 44. */
    shared_update_get_record(update)->state.audio_volume.volume = (uint8_t)(percent < 0     ? 0
                                                                            : percent > 100 ? 100
                                                                                            : percent);
    return update;
}

SharedUpdate* state_publisher_convert_device_name(const char* name) {
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_device_name_tag);
    TVK_State_DeviceName* device_name = &shared_update_get_record(update)->state.device_name;
    state_publisher_copy_text(device_name->name, sizeof(device_name->name), name);
    return update;
}

/* The modes are mapped one by one, so the two enumerations need not share their numbers. A mode
   without a case goes out as UNKNOWN, as will a new one until it gets a line here. */
static TVK_State_WifiSecurity state_publisher_wifi_security(WifiSecurityMode mode) {
    switch(mode) {
    case WifiSecurityModeOpen:
        return TVK_State_WifiSecurity_OPEN;
    case WifiSecurityModeWpa:
        return TVK_State_WifiSecurity_WPA;
    case WifiSecurityModeWpa2:
        return TVK_State_WifiSecurity_WPA2;
    case WifiSecurityModeWep:
        return TVK_State_WifiSecurity_WEP;
    case WifiSecurityModeWpaWpa2Mixed:
        return TVK_State_WifiSecurity_WPA_WPA2;
    case WifiSecurityModeWpa3:
        return TVK_State_WifiSecurity_WPA3;
    case WifiSecurityModeWpa3Transition:
        return TVK_State_WifiSecurity_WPA2_WPA3;
    default:
        return TVK_State_WifiSecurity_UNKNOWN;
    }
}

SharedUpdate* state_publisher_convert_wifi(const WifiInfo* info) {
    kelo_check(info);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_wifi_tag);
    TVK_State_Wifi* wifi = &shared_update_get_record(update)->state.wifi;
    /* A disconnected or unrecognised state returns with just its oneof member chosen, so no name
       or address is sent with it. The switch also guards the table below: only the four states
       that have an entry get as far as using it as an index. */
    switch(info->state) {
    case WifiStateDisconnected:
        wifi->which_wifi_state = TVK_State_Wifi_disconnected_tag;
        return update;
    case WifiStateConnected:
    case WifiStateConnecting:
    case WifiStateDisconnecting:
    case WifiStateReconnecting:
        break;
    default:
        wifi->which_wifi_state = TVK_State_Wifi_unknown_tag;
        return update;
    }
    static const TVK_State_WifiConnectionStatus statuses[] = {
        [WifiStateConnected] = TVK_State_WifiConnectionStatus_CONNECTED,
        [WifiStateConnecting] = TVK_State_WifiConnectionStatus_CONNECTING,
        [WifiStateDisconnecting] = TVK_State_WifiConnectionStatus_DISCONNECTING,
        [WifiStateReconnecting] = TVK_State_WifiConnectionStatus_RECONNECTING,
    };
    /* Connecting, disconnecting and reconnecting use the connected member too; its status field
       tells them apart. */
    wifi->which_wifi_state = TVK_State_Wifi_connected_tag;
    TVK_State_WifiStateConnected* connected = &wifi->wifi_state.connected;
    connected->status = statuses[info->state];
    /* The service's name may hold one character more than the message. */
    snprintf(connected->ssid, sizeof(connected->ssid), "%.*s", (int)(sizeof(connected->ssid) - 1), info->ssid);
    wifi_format_bssid(info->bssid, connected->bssid, sizeof(connected->bssid));
    connected->channel = info->channel;
    connected->rssi = info->rssi;
    connected->security = state_publisher_wifi_security(info->security_mode);
    /* Other address types leave ip_addresses_count at 0 from the zeroed update, so the message
       then lists no address. Management other than static is reported as DHCP. */
    if(info->ip_config.type == WifiIpTypeV4) {
        wifi->ip_addresses_count = 1;
        TVK_State_IpAddress* address = &wifi->ip_addresses[0];
        address->protocol = TVK_State_IpProtocol_IPV4;
        address->method = info->ip_config.mgmt == WifiIpManagementStatic ? TVK_State_IpConfigurationMethod_STATIC
                                                                         : TVK_State_IpConfigurationMethod_DHCP;
        wifi_format_ipv4(&info->ip_config.ip4.address, address->address, sizeof(address->address));
        wifi_format_ipv4(&info->ip_config.ip4.gateway, address->gateway, sizeof(address->gateway));
        wifi_format_ipv4(&info->ip_config.ip4.mask, address->netmask, sizeof(address->netmask));
    }
    return update;
}

SharedUpdate* state_publisher_convert_matter(const MatterCommissionedFabrics* fabrics) {
    kelo_check(fabrics);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_matter_tag);
    TVK_State_Matter* matter = &shared_update_get_record(update)->state.matter;
    matter->fabric_count = fabrics->count;
    /* A time of 0 is taken as no commissioning status so far: the state is then left out of the
       message, and only the fabric count goes out. */
    if(fabrics->last_status_at != 0) {
        matter->has_state = true;
        /* The cast relies on both enumerations using the same numbers, so a status added to one
           has to be added to the other with the same value. */
        matter->state.status = (TVK_State_MatterCommissioningStatus)fabrics->last_status;
        matter->state.timestamp = (uint64_t)fabrics->last_status_at;
    }
    return update;
}

/* The message has no security-mismatch status: it goes out as an unknown failure. */
static TVK_Update_UpdateStatus state_publisher_update_status(uint8_t status) {
    /* Up to this status the updater's numbers are used as the message's numbers. A status inserted
       into that range on one side alone would shift the meaning of those after it; later ones are
       mapped by hand below. */
    if(status <= UpdaterStatusInstallationPrepareManifestInvalid) return (TVK_Update_UpdateStatus)status;
    switch(status) {
    case UpdaterStatusInstallationPrepareSessionConfigSetupFailure:
        return TVK_Update_UpdateStatus_INSTALLATION_PREPARE_SESSION_CONFIG_SETUP_FAILURE;
    case UpdaterStatusInstallationPreparePointerSetupFailure:
        return TVK_Update_UpdateStatus_INSTALLATION_PREPARE_POINTER_SETUP_FAILURE;
    default:
        return TVK_Update_UpdateStatus_UNKNOWN_FAILURE;
    }
}

SharedUpdate* state_publisher_convert_update_state(const UpdaterUpdateState* state) {
    kelo_check(state);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_update_state_tag);
    TVK_Update_UpdateState* out = &shared_update_get_record(update)->state.update_state;
    /* Event and action are cast directly and so depend on equal numbering on both sides; only the
       status goes through a mapping. */
    out->event = (TVK_Update_UpdateEvent)state->event;
    out->action = (TVK_Update_UpdateAction)state->action;
    out->status = state_publisher_update_status(state->status);
    return update;
}

SharedUpdate* state_publisher_convert_update_check(const UpdaterCheckState* state, const char* version) {
    kelo_check(state);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_update_check_tag);
    TVK_Update_CheckState* check = &shared_update_get_record(update)->state.update_check;
    if(state->result == UpdaterCheckResultAvailable) {
        check->which_status = TVK_Update_CheckState_available_tag;
        state_publisher_copy_text(check->status.available.version, sizeof(check->status.available.version), version);
        return update;
    }
    /* Every result except Available lands here, and its reason says why there is no version to
       offer. Results without a case of their own count as IDLE. */
    check->which_status = TVK_Update_CheckState_unavailable_tag;
    switch(state->result) {
    case UpdaterCheckResultNotAvailable:
        check->status.unavailable.reason = TVK_Update_CheckError_NOT_AVAILABLE;
        break;
    case UpdaterCheckResultFailure:
        check->status.unavailable.reason = TVK_Update_CheckError_FAILURE;
        break;
    default:
        check->status.unavailable.reason = TVK_Update_CheckError_IDLE;
        break;
    }
    return update;
}

/* A negative setting goes out as 0, because the conversion to unsigned would turn -1 into
   4294967295. */
static uint32_t state_publisher_minutes(int32_t value) {
    return value < 0 ? 0 : (uint32_t)value;
}

SharedUpdate* state_publisher_convert_autoupdate(const UpdaterSettings* settings) {
    kelo_check(settings);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_auto_update_state_tag);
    TVK_Update_AutoUpdateState* state = &shared_update_get_record(update)->state.auto_update_state;
    state->enabled = settings->autoupdate_enabled;
    /* The interval is sent even when automatic updates are off, so that clients can still show the
       configured times. */
    state->has_interval = true;
    state->interval.start = state_publisher_minutes(settings->autoupdate_interval_start);
    state->interval.end = state_publisher_minutes(settings->autoupdate_interval_end);
    return update;
}

/* Returns NULL for events that clients do not get: types other than press and release, releases of
   the encoder and switch keys, and keys without a case. Buttons report both edges, while an
   encoder step or a switch position is complete with its press. */
SharedUpdate* state_publisher_convert_input(const InputEvent* event) {
    kelo_check(event);
    bool press = event->type == InputTypePress;
    bool release = event->type == InputTypeRelease;
    if(!press && !release) return NULL;

    /* The event is built on the stack and the update allocated only after the last check, so the
       early returns have nothing to release. */
    TVK_Input_InputEvent input = {0};
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if(!press) return NULL;
        input.which_event = TVK_Input_InputEvent_encoder_event_tag;
        input.event.encoder_event.delta = event->key == InputKeyUp ? 1 : -1;
        break;
    case InputKeyOk:
    case InputKeyBack:
    case InputKeyStart:
        input.which_event = TVK_Input_InputEvent_button_event_tag;
        input.event.button_event.button = event->key == InputKeyOk     ? TVK_Input_Button_OK
                                          : event->key == InputKeyBack ? TVK_Input_Button_BACK
                                                                       : TVK_Input_Button_START;
        input.event.button_event.action = press ? TVK_Input_ButtonAction_PRESS : TVK_Input_ButtonAction_RELEASE;
        break;
    case InputKeyNolt:
    case InputKeyCustom:
    case InputKeyOff:
    case InputKeyApps:
    case InputKeySettings:
        if(!press) return NULL;
        input.which_event = TVK_Input_InputEvent_switch_event_tag;
        /* The position is the key's distance from InputKeyNolt, which itself gives 0. The switch
           keys must therefore stay consecutive and in the order of TVK_Input_SwitchPosition. */
        input.event.switch_event.position = (TVK_Input_SwitchPosition)(event->key - InputKeyNolt);
        break;
    default:
        return NULL;
    }
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_input_tag);
    shared_update_get_record(update)->state.input = input;
    return update;
}

SharedUpdate* state_publisher_convert_timer(const char* json) {
    kelo_check(json);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_timer_tag);
    shared_update_get_record(update)->state.timer.json.compression = TVK_Util_Compression_PLAIN;
    /* The text is copied without its terminator, as the length travels with the bytes. The caller
       may free its string as soon as this returns. */
    shared_update_set_data(update, (const uint8_t*)json, strlen(json));
    return update;
}

SharedUpdate* state_publisher_convert_ble(const BleState* state) {
    kelo_check(state);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_ble_tag);
    TVK_State_Ble_Ble* ble = &shared_update_get_record(update)->state.ble;
    ble->status = (TVK_State_Ble_ServiceStatus)state->status;
    /* The remote address is sent only while connected; in other states has_remote_address stays
       false. The precision stops the read after size - 1 characters, which leaves room for the
       terminator. */
    if(state->status == BleServiceStatusConnected) {
        ble->has_remote_address = true;
        snprintf(ble->remote_address, sizeof(ble->remote_address), "%.*s", (int)(sizeof(ble->remote_address) - 1),
                 state->remote_device_address);
    }
    return update;
}

/* ---- handlers on the publisher's thread ---- */

static void state_publisher_schedule(StatePublisher* publisher, SharedUpdate* update) {
    /* A NULL from a conversion has to stop here, because the scheduling call takes a NULL update
       as a request for a heartbeat. */
    if(update) state_publisher_schedule_state_update(publisher, update, StreamFlagAll);
}

/* The message only says that something changed. The values are read now, so an event that waited
   in the queue still publishes the current readings. */
void state_publisher_publish_power(StatePublisher* publisher, const Message* message) {
    (void)message;
    PowerInfo info;
    power_get_info(publisher->power, &info);
    state_publisher_schedule(publisher, state_publisher_convert_power(&info));
}

void state_publisher_publish_audio(StatePublisher* publisher, const Message* message) {
    (void)message;
    state_publisher_schedule(publisher, state_publisher_convert_audio(audio_get_volume(publisher->audio)));
}

void state_publisher_publish_matter(StatePublisher* publisher, const Message* message) {
    (void)message;
    MatterCommissionedFabrics fabrics;
    /* A failed read publishes nothing: fabrics starts uninitialised and is used only after an OK
       status. */
    if(matter_get_commissioned_fabrics(publisher->matter, &fabrics) != MatterStatusOk) return;
    state_publisher_schedule(publisher, state_publisher_convert_matter(&fabrics));
}

/* The check result travels in the message, but the version does not, so the updater is asked for
   it when an update is available. This call can wait for the updater and therefore belongs on the
   publisher's thread, outside the state's callback. */
void state_publisher_publish_update_check(StatePublisher* publisher, const Message* message) {
    KeloString* version = NULL;
    if(message->check_state.result == UpdaterCheckResultAvailable) {
        version = kelo_string_alloc();
        UpdateCheckInfo info = {.version = version};
        updater_get_check_info(publisher->updater, &info);
    }
    state_publisher_schedule(publisher, state_publisher_convert_update_check(
                                            &message->check_state, version ? kelo_string_get_cstr(version) : NULL));
    /* The conversion has copied the version into the update, so the string is no longer needed,
       even if the update is still pending. */
    if(version) kelo_string_free(version);
}

void state_publisher_publish_autoupdate(StatePublisher* publisher, const Message* message) {
    (void)message;
    UpdaterSettings settings;
    updater_get_settings(publisher->updater, &settings);
    state_publisher_schedule(publisher, state_publisher_convert_autoupdate(&settings));
}

/* The pending flag is cleared ahead of the early return as well. If it stayed set while no
   transport was registered, the callback would drop every later timer event and timer updates
   would stop for good. */
void state_publisher_publish_nolt_timer(StatePublisher* publisher, const Message* message) {
    (void)message;
    /* Cleared before the read, so that an event during it is published after it. */
    __atomic_store_n(&publisher->nolt_timer_pending, false, __ATOMIC_SEQ_CST);
    /* Each read waits in the timer's short queue: none is made for an update nobody would keep. */
    if(!state_publisher_has_transports(publisher)) return;
    NoltTimerSnapshot snapshot;
    nolt_timer_get_snapshot(publisher->nolt_timer, &snapshot);
    char* json = nolt_timer_snapshot_serialize(&snapshot);
    kelo_check(json);
    state_publisher_schedule(publisher, state_publisher_convert_timer(json));
    /* The update holds its own copy of the JSON, so the serializer's string ends here, through
       cJSON's own free function. */
    cJSON_free(json);
}

void state_publisher_publish_ble(StatePublisher* publisher, const Message* message) {
    (void)message;
    BleState state;
    /* When the service has no state to give, nothing is published and state is left unread. */
    if(!ble_get_state(publisher->ble, &state)) return;
    state_publisher_schedule(publisher, state_publisher_convert_ble(&state));
}

/* ---- notifications ---- */

static void state_publisher_post(StatePublisher* publisher, MessageType type) {
    Message message = {.type = type, .stream_flags = StreamFlagAll};
    state_publisher_send_message(publisher, &message);
}

/* The conversion takes what it needs from value before this returns; the update keeps no pointer
   to it. */
static void state_publisher_brightness_callback(const void* value, void* context) {
    state_publisher_schedule(context, state_publisher_convert_brightness(value));
}

static void state_publisher_power_callback(const void* message, void* context) {
    (void)message;
    state_publisher_post(context, MessageTypePowerEvent);
}

/* The settings carry no time, so the clock is read here to find the abbreviation that applies at
   the moment of the change. */
static void state_publisher_time_settings_callback(const void* value, void* context) {
    const TimeSettings* settings = value;
    DateTime utc = kelo_hal_rtc_get_datetime().dt;
    state_publisher_schedule(context, state_publisher_convert_timezone(&settings->timezone, &utc));
}

static void state_publisher_audio_callback(const void* message, void* context) {
    (void)message;
    state_publisher_post(context, MessageTypeAudioEvent);
}

static void state_publisher_device_name_callback(const void* message, void* context) {
    const DeviceNameEvent* event = message;
    /* The type is checked first, because name_changed is read only for this kind of event. */
    if(event->type != DeviceNameEventTypeNameChanged) return;
    state_publisher_schedule(context, state_publisher_convert_device_name(event->name_changed.name));
}

static void state_publisher_wifi_callback(const void* value, void* context) {
    state_publisher_schedule(context, state_publisher_convert_wifi(value));
}

static void state_publisher_matter_callback(const void* message, void* context) {
    (void)message;
    state_publisher_post(context, MessageTypeMatterEvent);
}

static void state_publisher_update_state_callback(const void* value, void* context) {
    state_publisher_schedule(context, state_publisher_convert_update_state(value));
}

/* The state is copied into the message, so it does not matter whether the notifier's value still
   exists when the handler runs. Both the callback and the first read during subscription come
   through here. */
static void state_publisher_post_check_state(StatePublisher* publisher, const UpdaterCheckState* state) {
    Message message = {.type = MessageTypeUpdaterCheckEvent, .check_state = *state, .stream_flags = StreamFlagAll};
    state_publisher_send_message(publisher, &message);
}

static void state_publisher_check_state_callback(const void* value, void* context) {
    state_publisher_post_check_state(context, value);
}

static void state_publisher_updater_callback(const void* message, void* context) {
    const UpdaterEvent* event = message;
    /* Only changed settings are handled here; update progress and check results arrive through
       their own state subscriptions. */
    if(event->type != UpdaterEventTypeSettingsChanged) return;
    state_publisher_post(context, MessageTypeAutoupdateEvent);
}

/* Input is converted event by event on the notifying thread, because each press counts: reading a
   latest state afterwards would lose the ones in between. */
static void state_publisher_input_callback(const void* message, void* context) {
    state_publisher_schedule(context, state_publisher_convert_input(message));
}

static void state_publisher_nolt_timer_callback(const void* message, void* context) {
    (void)message;
    StatePublisher* publisher = context;
    /* The exchange sets the flag and returns its old value in one step, so of several threads only
       one posts. Three events before the handler runs make one message, and its snapshot is read
       after all three. */
    if(__atomic_exchange_n(&publisher->nolt_timer_pending, true, __ATOMIC_SEQ_CST)) return;
    state_publisher_post(publisher, MessageTypeNoltTimer);
}

static void state_publisher_ble_callback(const void* message, void* context) {
    (void)message;
    state_publisher_post(context, MessageTypeBle);
}

/* Indexed by MessageType, so a new type needs its entry here. The publisher's own two messages are
   listed again because this table takes the place of the one used before subscribing. */
static const StatePublisherHandler state_publisher_source_handlers[MessageTypeCount] = {
    [MessageTypePublishUpdate] = state_publisher_handle_publish_update,
    [MessageTypeTransportResumed] = state_publisher_handle_transport_resumed,
    [MessageTypePowerEvent] = state_publisher_publish_power,
    [MessageTypeAudioEvent] = state_publisher_publish_audio,
    [MessageTypeMatterEvent] = state_publisher_publish_matter,
    [MessageTypeUpdaterCheckEvent] = state_publisher_publish_update_check,
    [MessageTypeNoltTimer] = state_publisher_publish_nolt_timer,
    [MessageTypeAutoupdateEvent] = state_publisher_publish_autoupdate,
    [MessageTypeBle] = state_publisher_publish_ble,
};

void state_publisher_subscribe_sources(StatePublisher* publisher) {
    kelo_check(publisher);
    /* The table and the handles come before the subscriptions, since a notification may arrive as
       soon as its callback is registered and its handler needs both. */
    publisher->handlers = state_publisher_source_handlers;
    publisher->power = kelo_record_open(RECORD_POWER);
    publisher->audio = kelo_record_open(RECORD_AUDIO);
    publisher->matter = kelo_record_open(RECORD_MATTER);
    publisher->updater = kelo_record_open(RECORD_UPDATER);
    publisher->nolt_timer = kelo_record_open(RECORD_NOLT_TIMER);
    publisher->ble = kelo_record_open(RECORD_BLE);
    publisher->time = kelo_record_open(RECORD_TIME);

    /* Brightness, device name and Wi-Fi stay in local variables: their notifications carry the
       data, so no handler has to go back to these services. */
    BrightnessControl* brightness = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
    kelo_state_subscribe(brightness_control_get_state(brightness), state_publisher_brightness_callback, publisher);
    kelo_pubsub_subscribe(power_get_pubsub(publisher->power), state_publisher_power_callback, publisher);
    kelo_state_subscribe(time_get_settings_state(publisher->time), state_publisher_time_settings_callback, publisher);
    kelo_pubsub_subscribe(audio_get_pubsub(publisher->audio), state_publisher_audio_callback, publisher);
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    kelo_pubsub_subscribe(device_name_get_pubsub(device_name), state_publisher_device_name_callback, publisher);
    Wifi* wifi = kelo_record_open(RECORD_WIFI);
    kelo_state_subscribe(wifi_get_state(wifi), state_publisher_wifi_callback, publisher);
    kelo_pubsub_subscribe(matter_get_pubsub(publisher->matter), state_publisher_matter_callback, publisher);
    kelo_state_subscribe(updater_get_update_state(publisher->updater), state_publisher_update_state_callback,
                         publisher);
    /* The first check state is handled outside the state's lock: reading the check info waits for the
     * updater, which may be setting that state. */
    UpdaterCheckState check_state;
    kelo_state_get_subscribe(updater_get_check_state(publisher->updater), &check_state,
                             state_publisher_check_state_callback, publisher);
    /* The service entry calls this on the publisher's thread, so the handler runs at once, before
       the loop does. It needs the handler table and the updater handle set above. */
    state_publisher_post_check_state(publisher, &check_state);
    kelo_pubsub_subscribe(updater_get_pubsub(publisher->updater), state_publisher_updater_callback, publisher);
    kelo_pubsub_subscribe(kelo_record_open(RECORD_INPUT_EVENTS), state_publisher_input_callback, publisher);
    kelo_pubsub_subscribe(nolt_timer_get_pubsub(publisher->nolt_timer), state_publisher_nolt_timer_callback, publisher);
    kelo_pubsub_subscribe(ble_get_pubsub(publisher->ble), state_publisher_ble_callback, publisher);
}

int32_t state_publisher_srv(void* argument) {
    (void)argument;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Service starting...");
    /* The core is built on this thread because the event loop belongs to the thread that runs it. */
    StatePublisher* publisher = state_publisher_alloc_core(kelo_record_open(RECORD_GUI));
    state_publisher_subscribe_sources(publisher);
    state_publisher_start(publisher);
    /* The record is created after the sources and the streamer are set up, so whoever gets the
       publisher through it finds it complete. Messages sent from then until the loop runs wait in
       the queue. */
    kelo_record_create(RECORD_STATE_PUBLISHER, publisher);
    kelo_event_loop_run(publisher->event_loop);
    /* The loop is meant to run for the life of the device, so coming back from it is treated as a
       fatal error. */
    kelo_crash("Service threads MUST NOT return");
}
