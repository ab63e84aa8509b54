/*
 * Maps names to instance pointers through a linked list under one mutex, with an event flag per
 * name that marks it as created. Create and open both make the entry if it is missing, so either
 * may come first; open then waits on the flag outside the mutex. Holder counts change under the
 * mutex, and destroy removes an entry only at zero. Entries are separate heap nodes, so a pointer
 * to one stays good while other names come and go.
 */
#include "kelo_record.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_mutex.h"

#define KELO_RECORD_FLAG_CREATED (1U << 0)

typedef struct {
    KeloEventFlag* flags;
    void* data;
    /* Includes threads still waiting in open, not just those that already have the data. */
    size_t holders_count;
} KeloRecordData;

/* One dictionary entry; the registry owns its copy of the name. */
typedef struct KeloRecordEntry {
    struct KeloRecordEntry* next;
    char* name;
    KeloRecordData data;
} KeloRecordEntry;

struct KeloRecord {
    KeloMutex* mutex;
    KeloRecordEntry* records;
};

KeloRecord* kelo_record = NULL;

void kelo_record_init(void) {
    KeloRecord* record = malloc(sizeof(KeloRecord));
    record->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    kelo_record = record;
}

static void kelo_record_lock(void) {
    kelo_check(kelo_mutex_acquire(kelo_record->mutex, KeloWaitForever) == KeloStatusOk);
}

static void kelo_record_unlock(void) {
    kelo_check(kelo_mutex_release(kelo_record->mutex) == KeloStatusOk);
}

/* Call with the registry locked. The result points into the list entry itself, so changes made
   through it are kept, and it dangles once that entry is erased. */
static KeloRecordData* kelo_record_get(const char* name) {
    for(KeloRecordEntry* entry = kelo_record->records; entry; entry = entry->next) {
        if(strcmp(entry->name, name) == 0) {
            return &entry->data;
        }
    }
    return NULL;
}

static void kelo_record_put(const char* name, KeloRecordData data) {
    KeloRecordEntry* entry = malloc(sizeof(KeloRecordEntry));
    entry->name = strdup(name);
    entry->data = data;
    entry->next = kelo_record->records;
    kelo_record->records = entry;
}

static KeloRecordData* kelo_record_data_get_or_create(const char* name) {
    KeloRecordData* data = kelo_record_get(name);
    if(!data) {
        KeloRecordData new_data = {.flags = kelo_event_flag_alloc(), .data = NULL, .holders_count = 0};
        kelo_record_put(name, new_data);
        /* The entry holds a copy of new_data, so the lookup is repeated to return the stored one
           and not the local. */
        data = kelo_record_get(name);
    }
    return data;
}

/* Call with the registry locked and no holders left: the event flag is freed with the entry, and a
   thread waiting on it counts as a holder. */
static void kelo_record_erase(const char* name) {
    for(KeloRecordEntry** link = &kelo_record->records; *link; link = &(*link)->next) {
        KeloRecordEntry* entry = *link;
        if(strcmp(entry->name, name) == 0) {
            *link = entry->next;
            kelo_event_flag_free(entry->data.flags);
            free(entry->name);
            free(entry);
            return;
        }
    }
}

static void kelo_record_check_call(const char* name) {
    kelo_check(kelo_record);
    kelo_check(name);
}

void kelo_record_create(const char* name, void* data) {
    kelo_record_check_call(name);
    kelo_record_lock();

    KeloRecordData* record_data = kelo_record_data_get_or_create(name);
    kelo_check(record_data->data == NULL);
    record_data->data = data;
    /* Set after data is stored, because a waiter reads data without the lock once it sees the
       flag. */
    kelo_event_flag_set(record_data->flags, KELO_RECORD_FLAG_CREATED);

    kelo_record_unlock();
}

/* The wait leaves the flag set, so one create releases the present waiters and lets later opens
   through at once. */
void* kelo_record_open(const char* name) {
    kelo_record_check_call(name);
    kelo_record_lock();

    /* Counted before the wait: a record somebody waits for cannot be destroyed. */
    KeloRecordData* record_data = kelo_record_data_get_or_create(name);
    record_data->holders_count++;

    kelo_record_unlock();

    /* Outside the lock, so that the creator can get in. */
    kelo_check(kelo_event_flag_wait(record_data->flags, KELO_RECORD_FLAG_CREATED, KeloFlagWaitAny | KeloFlagNoClear,
                                    KeloWaitForever) == KELO_RECORD_FLAG_CREATED);
    /* Read without the lock: this caller's count keeps destroy from erasing the entry. */
    return record_data->data;
}

void kelo_record_close(const char* name) {
    kelo_record_check_call(name);
    kelo_record_lock();

    KeloRecordData* record_data = kelo_record_get(name);
    kelo_check(record_data);
    /* An unpaired close would keep the record from ever being destroyed. */
    kelo_check(record_data->holders_count > 0U);
    record_data->holders_count--;

    kelo_record_unlock();
}

bool kelo_record_destroy(const char* name) {
    kelo_record_check_call(name);
    kelo_record_lock();

    KeloRecordData* record_data = kelo_record_get(name);
    kelo_check(record_data);
    const bool destroyed = record_data->holders_count == 0U;
    if(destroyed) {
        kelo_record_erase(name);
    }

    kelo_record_unlock();
    return destroyed;
}

bool kelo_record_exists(const char* name) {
    kelo_record_check_call(name);
    kelo_record_lock();

    KeloRecordData* record_data = kelo_record_get(name);
    /* An entry alone proves nothing, since a waiting open makes one too; the flag tells whether
       the name was created. */
    const bool exists = record_data && (kelo_event_flag_get(record_data->flags) & KELO_RECORD_FLAG_CREATED) != 0U;

    kelo_record_unlock();
    return exists;
}

size_t kelo_record_get_holders_count(const char* name) {
    kelo_record_check_call(name);
    kelo_record_lock();
    KeloRecordData* record_data = kelo_record_get(name);
    const size_t count = record_data ? record_data->holders_count : 0U;
    kelo_record_unlock();
    return count;
}

size_t kelo_record_awaited(char* name, size_t size) {
    kelo_check(name && size > 0U);
    name[0] = '\0';
    size_t count = 0U;
    kelo_record_lock();
    for(KeloRecordEntry* entry = kelo_record->records; entry; entry = entry->next) {
        const KeloRecordData* data = &entry->data;
        /* Skips names without holders and names already created. If one name is created and two
           others are only opened, the count ends at 2 and the buffer gets the one added last, as
           new entries go to the head. */
        if(data->holders_count == 0U || (kelo_event_flag_get(data->flags) & KELO_RECORD_FLAG_CREATED) != 0U) {
            continue;
        }
        if(count++ == 0U) {
            /* strncpy adds no terminator when the source fills the limit, so the last byte is set
               separately. With size 4, "display" becomes "dis". */
            strncpy(name, entry->name, size - 1U);
            name[size - 1U] = '\0';
        }
    }
    kelo_record_unlock();
    return count;
}
