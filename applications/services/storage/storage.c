/* The storage service: start-up, the request loop and the power-off hook. */
#include "storage_i.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "power.h"

#define TAG "Storage"

const char* storage_data_status_text(uint8_t status) {
    switch(status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    default:
        return "unknown";
    }
}

void storage_power_pubsub_callback(const void* message, void* context) {
    kelo_check(message);
    kelo_check(context);
    const PowerEvent* event = message;
    if(event->type == PowerEventShutdown) storage_common_shutdown(context);
}

/* Mounts what the card offers: "/bkp" first, and "/ext" only behind a backup partition of the
 * expected size (a bigger one means an old partition table that serves neither). */
bool storage_mount_card(Storage* app, bool quiet) {
    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    bkp->read_only = false;
    if(storage_ext_init_bsp() != FSE_OK) {
        if(!quiet) kelo_log_print_format(KeloLogLevelError, TAG, "Storage bsp init failed: %d", 1);
        return false;
    }
    if(storage_ext_mount(bkp) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Backup mount failed: %s", storage_data_status_text(bkp->status));
        return false;
    }
    uint64_t total = 0;
    if(bkp->fs_api->common.fs_info(bkp, bkp->fs_api->storage.prefix(bkp), &total, NULL) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Backup check failed: %s", storage_data_status_text(bkp->status));
        storage_ext_unmount(bkp);
        return false;
    }
    if(total > STORAGE_BACKUP_SIZE_MAX) {
        kelo_log_print_format(KeloLogLevelError, TAG,
                              "Backup partition is too big, probably old partition table, size: %lluMiB",
                              (unsigned long long)(total >> 20));
        storage_ext_unmount(bkp);
        return false;
    }
    bkp->read_only = true;
    if(storage_ext_mount(ext) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "External mount failed: %s",
                              storage_data_status_text(ext->status));
        return false;
    }
    return true;
}

static bool storage_any_mounted(const Storage* app) {
    return app->storage[ST_BKP].status == StorageStatusOK || app->storage[ST_EXT].status == StorageStatusOK;
}

static uint32_t storage_now_ms(void) {
    return (uint32_t)((uint64_t)kelo_get_tick() * 1000u / kelo_kernel_get_tick_frequency());
}

/* The card driver initialises a card that failed a transfer again at its next access, so one bad
 * transfer costs nothing here. A card that does not answer even then is gone: its volumes are
 * dropped (open handles fail from then on, a new mount never takes their stale state), and requests
 * try the start-up mount again, at most once a second, until it answers. A card that comes back is
 * announced with StorageEventTypeCardMount, for whoever checks the partitions at start-up. */
void storage_card_watch(Storage* app, bool retry_now) {
    if(app->card.lost) {
        if(!retry_now && (int32_t)(storage_now_ms() - app->card.retry_at) < 0) return;
        app->card.retry_at = storage_now_ms() + STORAGE_CARD_RETRY_MS;
        bool mounted = storage_mount_card(app, true);
        if(!mounted && !storage_any_mounted(app)) return;
        app->card.lost = false;
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Card mounted again");
        StorageEvent event = {.type = StorageEventTypeCardMount};
        kelo_pubsub_publish(app->pubsub, &event);
        return;
    }
    if(!storage_any_mounted(app) || storage_ext_card_alive()) return;
    kelo_log_print_format(KeloLogLevelError, TAG, "Card lost, mounting it again once it answers");
    for(size_t i = 0; i < ST_MAX; i++) {
        if(app->storage[i].status == StorageStatusOK) storage_ext_unmount(&app->storage[i]);
        app->storage[i].status = StorageStatusNotReady;
    }
    app->card.lost = true;
    app->card.retry_at = storage_now_ms() + STORAGE_CARD_RETRY_MS;
    StorageEvent event = {.type = StorageEventTypeCardUnmount};
    kelo_pubsub_publish(app->pubsub, &event);
}

Storage* storage_app_alloc(void) {
    Storage* app = malloc(sizeof(Storage));
    app->message_queue = kelo_message_queue_alloc(STORAGE_QUEUE_LENGTH, sizeof(StorageMessage));
    app->shutdown_gate = kelo_event_flag_alloc();
    kelo_event_flag_set(app->shutdown_gate, STORAGE_GATE_OPEN);
    app->pubsub = kelo_pubsub_alloc();
    app->path_aliased = kelo_string_alloc();
    app->path_storage = kelo_string_alloc();

    /* Waits for the power service: the card is mounted only once a power-off can reach us. */
    Power* power = kelo_record_open(RECORD_POWER);
    kelo_pubsub_subscribe(power_get_pubsub(power), storage_power_pubsub_callback, app);

    kelo_string_reserve(app->path_aliased, STORAGE_WORK_BUFFER);
    kelo_string_reserve(app->path_storage, STORAGE_WORK_BUFFER);

    const uint32_t now = (uint32_t)kelo_hal_rtc_get_timestamp();
    for(size_t i = 0; i < ST_MAX; i++) {
        app->storage[i].data = NULL;
        app->storage[i].status = StorageStatusNotReady;
        app->storage[i].files = NULL;
        app->storage[i].timestamp = now;
        app->storage[i].read_only = false;
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);

    app->card.lost = false;
    app->card.retry_at = 0;
    storage_mount_card(app, false);
    storage_posix_api_init(app);
    return app;
}

int32_t storage_srv(void* p) {
    (void)p;
    Storage* app = storage_app_alloc();
    kelo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    while(true) {
        kelo_event_flag_wait(app->shutdown_gate, STORAGE_GATE_OPEN, KeloFlagWaitAll | KeloFlagNoClear, KeloWaitForever);
        kelo_check(kelo_message_queue_get(app->message_queue, &message, KeloWaitForever) == KeloStatusOk);
        storage_process_message(app, &message);
    }
    return 0;
}
