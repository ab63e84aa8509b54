/*
 * Keeps named commands in a hash table guarded by one recursive mutex, and hands out copies of
 * their records so that a command runs without the lock. Adding, deleting and looking up all go
 * through cli_command_dict_find, which returns the link to change rather than the node. Semaphores
 * of exclusive commands outlive their entries: one that loses its entry moves to the retired list
 * and is freed with the registry. Walking the table is the exception to copying, so the caller
 * must hold the lock from cli_registry_get_commands to the last use of a name or record.
 */
#include "cli_registry.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_mutex.h"

/* Must be a power of two: cli_command_dict_index masks the hash with the count minus one, and
   growing by doubling keeps that true. */
#define CLI_COMMAND_DICT_INITIAL_BUCKETS 16U

typedef struct CliCommandDictNode {
    struct CliCommandDictNode* next;
    KeloString* name;
    CliRegistryCommand command;
} CliCommandDictNode;

/* Chained buckets; grows to twice the buckets when the entries outnumber them twice over. */
struct CliCommandDict {
    CliCommandDictNode** buckets;
    size_t bucket_count;
    size_t size;
};

/* The mutex covers both the dictionary and the retired list. A semaphore is in a node or in the
   retired list, not in both, so cli_registry_free frees it once. */
struct CliRegistry {
    CliCommandDict commands;
    KeloMutex* mutex;
    /* Run semaphores of replaced or deleted commands: a run that copied the record still gives its
     * semaphore back, so they live as long as the registry. */
    KeloSemaphore** retired;
    size_t retired_count;
};

/* Call with the lock held. Commands that are not exclusive have no semaphore, so NULL is accepted
   and ignored. */
static void cli_registry_retire(CliRegistry* registry, KeloSemaphore* semaphore) {
    if(!semaphore) return;
    registry->retired = realloc(registry->retired, (registry->retired_count + 1) * sizeof(KeloSemaphore*));
    registry->retired[registry->retired_count++] = semaphore;
}

/* The index depends on the bucket count: a hash of 53 lands in 53 & 15 = 5 with 16 buckets and in
   53 & 31 = 21 with 32. */
static size_t cli_command_dict_index(const CliCommandDict* dict, const KeloString* name) {
    return kelo_string_hash(name) & (dict->bucket_count - 1);
}

/* Returns the address of the pointer that leads to the matching node, or of the NULL that ends the
   chain. Through it a caller can append or unlink without a special case for the first node. The
   link is stale once the dictionary grows. */
static CliCommandDictNode** cli_command_dict_find(CliCommandDict* dict, const KeloString* name) {
    CliCommandDictNode** link = &dict->buckets[cli_command_dict_index(dict, name)];
    while(*link && !kelo_string_equal((*link)->name, name)) link = &(*link)->next;
    return link;
}

static void cli_command_dict_grow(CliCommandDict* dict) {
    size_t old_count = dict->bucket_count;
    CliCommandDictNode** old = dict->buckets;
    /* Set before the nodes move, because cli_command_dict_index reads it to place them. */
    dict->bucket_count = old_count * 2;
    dict->buckets = calloc(dict->bucket_count, sizeof(CliCommandDictNode*));
    for(size_t i = 0; i < old_count; i++) {
        CliCommandDictNode* node = old[i];
        while(node) {
            /* Saved first, since linking the node into its new bucket overwrites next. */
            CliCommandDictNode* next = node->next;
            size_t index = cli_command_dict_index(dict, node->name);
            node->next = dict->buckets[index];
            dict->buckets[index] = node;
            node = next;
        }
    }
    free(old);
}

static void cli_command_dict_free_node(CliCommandDictNode* node) {
    kelo_string_free(node->name);
    free(node);
}

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = malloc(sizeof(CliRegistry));
    registry->commands.bucket_count = CLI_COMMAND_DICT_INITIAL_BUCKETS;
    registry->commands.buckets = calloc(CLI_COMMAND_DICT_INITIAL_BUCKETS, sizeof(CliCommandDictNode*));
    /* Recursive, so a thread that holds the lock for a walk can still call functions here that
       take it again. */
    registry->mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    return registry;
}

/* No command may still be running from a copied record, since such a run has yet to give back a
   semaphore freed here. */
void cli_registry_free(CliRegistry* registry) {
    kelo_check(registry);
    cli_registry_lock(registry);
    kelo_mutex_free(registry->mutex);
    for(size_t i = 0; i < registry->commands.bucket_count; i++) {
        CliCommandDictNode* node = registry->commands.buckets[i];
        while(node) {
            CliCommandDictNode* next = node->next;
            if(node->command.run_semaphore) kelo_semaphore_free(node->command.run_semaphore);
            cli_command_dict_free_node(node);
            node = next;
        }
    }
    for(size_t i = 0; i < registry->retired_count; i++) kelo_semaphore_free(registry->retired[i]);
    free(registry->retired);
    free(registry->commands.buckets);
    free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    kelo_check(registry);
    kelo_check(name);
    kelo_check(callback);
    /* Keeping the command thread's own stdio has no meaning for a command that gets no thread of
       its own. */
    kelo_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    /* The shell cuts the command name at the first space, so a name containing one could not be
       looked up. */
    kelo_check(strchr(name, ' ') == NULL);

    KeloString* key = kelo_string_alloc_set_str(name);
    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
        .run_semaphore = (flags & CliCommandFlagExclusive) ? kelo_semaphore_alloc(1, 1) : NULL,
    };

    cli_registry_lock(registry);
    CliCommandDict* dict = &registry->commands;
    CliCommandDictNode** link = cli_command_dict_find(dict, key);
    if(*link) {
        /* A replaced exclusive command keeps its semaphore, so the run-once rule holds across the
         * replacement. */
        if((*link)->command.run_semaphore && command.run_semaphore) {
            /* The new semaphore has not been published yet, so nobody can be holding it. */
            kelo_semaphore_free(command.run_semaphore);
            command.run_semaphore = (*link)->command.run_semaphore;
        } else {
            cli_registry_retire(registry, (*link)->command.run_semaphore);
        }
        (*link)->command = command;
        /* The node keeps its existing name, which is equal, so this copy is not needed. */
        kelo_string_free(key);
    } else {
        CliCommandDictNode* node = malloc(sizeof(CliCommandDictNode));
        node->name = key;
        node->command = command;
        node->next = *link;
        *link = node;
        dict->size++;
        /* With 16 buckets the 33rd entry triggers the growth. */
        if(dict->size > dict->bucket_count * 2) cli_command_dict_grow(dict);
    }
    cli_registry_unlock(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_COMMAND_DEFAULT_STACK_SIZE);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    kelo_check(registry);
    kelo_check(name);
    KeloString* key = kelo_string_alloc_set_str(name);
    /* The same cleaning turns " my cmd " into "my_cmd" before the lookup. */
    kelo_string_trim(key, " \n\r\t");
    kelo_string_replace_all_str(key, " ", "_");

    cli_registry_lock(registry);
    CliCommandDictNode** link = cli_command_dict_find(&registry->commands, key);
    if(*link) {
        CliCommandDictNode* node = *link;
        *link = node->next;
        registry->commands.size--;
        /* Has to come before the node is freed, as the semaphore pointer is read from it. */
        cli_registry_retire(registry, node->command.run_semaphore);
        cli_command_dict_free_node(node);
    }
    cli_registry_unlock(registry);
    kelo_string_free(key);
}

/* The copied semaphore pointer stays valid after the command is replaced or deleted, because the
   registry retires semaphores instead of freeing them. The context is copied as a bare pointer. */
bool cli_registry_get_command(CliRegistry* registry, const KeloString* name, CliRegistryCommand* result) {
    kelo_assert(registry);
    kelo_assert(name);
    kelo_assert(result);
    cli_registry_lock(registry);
    CliCommandDictNode** link = cli_command_dict_find(&registry->commands, name);
    bool found = *link != NULL;
    if(found) *result = (*link)->command;
    cli_registry_unlock(registry);
    return found;
}

void cli_registry_lock(CliRegistry* registry) {
    kelo_check(registry);
    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    kelo_check(registry);
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    kelo_check(registry);
    return &registry->commands;
}

size_t cli_command_dict_size(const CliCommandDict* dict) {
    kelo_check(dict);
    return dict->size;
}

/* The iterator's bucket is the next one to open, not the one its node is in. */
void cli_command_dict_iterator_init(CliCommandDictIterator* iterator, const CliCommandDict* dict) {
    kelo_check(iterator);
    kelo_check(dict);
    iterator->dict = dict;
    iterator->bucket = 0;
    iterator->node = NULL;
}

bool cli_command_dict_next(CliCommandDictIterator* iterator, const KeloString** name,
                           const CliRegistryCommand** command) {
    kelo_check(iterator);
    /* Finishes the current chain before another bucket is opened. At the end node is NULL and no
       bucket is left, so further calls keep returning false. */
    const CliCommandDictNode* node = iterator->node ? ((const CliCommandDictNode*)iterator->node)->next : NULL;
    while(!node && iterator->bucket < iterator->dict->bucket_count) {
        node = iterator->dict->buckets[iterator->bucket++];
    }
    iterator->node = node;
    if(!node) return false;
    if(name) *name = node->name;
    if(command) *command = &node->command;
    return true;
}
