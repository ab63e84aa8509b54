/*
 * Reads small files whole and changes files so that an interrupted change can be settled later.
 * Content in memory goes through safe_file_write, whose leftover temporary safe_file_recover
 * settles; a file already in the storage goes through safe_file_replace, whose journal
 * safe_file_replace_recover settles. Both write through safe_file_write_temp, which overwrites an
 * earlier temporary or journal, so recovery has to come before the next change of the same file.
 * Nothing is kept in memory between calls: a recovery works from what it finds in the storage.
 */
#include "safe_file.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "SafeFile"

void safe_file_temp_path(const char* path, KeloString* out) {
    kelo_check(path);
    kelo_check(out);
    kelo_string_printf(out, "%s%s", path, SAFE_FILE_TEMP_SUFFIX);
}

SafeFileStatus safe_file_read(Storage* storage, const char* path, char** text, size_t* size) {
    return safe_file_read_bounded(storage, path, SAFE_FILE_SIZE_MAX, text, size);
}

SafeFileStatus safe_file_read_bounded(Storage* storage, const char* path, size_t size_max, char** text, size_t* size) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(text);
    kelo_check(size);
    *text = NULL;
    *size = 0;
    File* file = storage_file_alloc(storage);
    SafeFileStatus status = SafeFileOk;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        status = SafeFileOpenFailed;
    } else {
        uint64_t file_size = storage_file_size(file);
        /* Both size tests come before the allocation, so a file's size alone can't make the buffer
           larger than size_max + 1 bytes. */
        if(file_size == 0) {
            status = SafeFileEmpty;
        } else if(file_size > size_max) {
            status = SafeFileTooLarge;
        } else {
            char* buffer = malloc((size_t)file_size + 1);
            if(storage_file_read(file, buffer, (size_t)file_size) != file_size) {
                free(buffer);
                status = SafeFileShortRead;
            } else {
                /* The terminator is not counted in *size. The content may hold zero bytes itself,
                   so strlen of the text can be smaller than *size. */
                buffer[file_size] = '\0';
                *text = buffer;
                *size = (size_t)file_size;
            }
        }
    }
    storage_file_free(file);
    return status;
}

void* safe_file_recover(Storage* storage, const char* path, void* document, SafeFileLoad load, void* context,
                        bool* from_temporary) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(load);
    kelo_check(from_temporary);
    *from_temporary = false;
    KeloString* temp = kelo_string_alloc();
    safe_file_temp_path(path, temp);
    if(storage_file_exists(storage, kelo_string_get_cstr(temp))) {
        if(!document) {
            /* The temporary is removed right after this, so load must return a document that no
               longer needs the file. */
            document = load(storage, kelo_string_get_cstr(temp), context);
            if(document) {
                kelo_log_print_format(KeloLogLevelWarn, TAG, "Taking the unfinished rewrite of \"%s\"", path);
                *from_temporary = true;
            }
        }
        /* From here a taken document exists only in memory until the caller writes it, which is
           why from_temporary has to be acted on. */
        storage_common_remove(storage, kelo_string_get_cstr(temp));
    }
    kelo_string_free(temp);
    return document;
}

static SafeFileStatus safe_file_write_temp(Storage* storage, const char* temp, const void* data, size_t size) {
    File* file = storage_file_alloc(storage);
    SafeFileStatus status = SafeFileOk;
    if(!storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        /* The sync is tried only after a full write and counts as part of it: callers rename or
           rely on this file next, so its data must have reached the storage by then. */
        status = SafeFileOpenFailed;
    } else if(storage_file_write(file, data, size) != size || !storage_file_sync(file)) {
        status = SafeFileShortWrite;
    }
    storage_file_free(file);
    return status;
}

SafeFileStatus safe_file_write(Storage* storage, const char* path, const void* data, size_t size) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(data || size == 0);
    KeloString* temp = kelo_string_alloc();
    safe_file_temp_path(path, temp);
    SafeFileStatus status = safe_file_write_temp(storage, kelo_string_get_cstr(temp), data, size);
    if(status == SafeFileOk) {
        /* After a failed rename the temporary stays, unlike after a failed write: it is complete,
           and the target may already be gone, so safe_file_recover can still take it. */
        if(storage_common_rename(storage, kelo_string_get_cstr(temp), path) != FSE_OK) status = SafeFileReplaceFailed;
    } else {
        /* A half-written temporary must not be taken for a finished one. */
        storage_common_remove(storage, kelo_string_get_cstr(temp));
    }
    kelo_string_free(temp);
    return status;
}

/* ---- replace ---- */

/* Journal: "<from's size>\n<from>\n<to>\n"; anything else (a journal cut short) is no journal. */
#define SAFE_FILE_JOURNAL_MAX 600u

/* safe_file_replace_recover allocates and frees both strings; safe_file_journal_read only fills
   them, and the entry counts only when that returns true. */
typedef struct {
    uint64_t size;
    KeloString* from;
    KeloString* to;
} SafeFileJournal;

/* Takes one non-empty line that starts with "/" and moves *at past its newline; on failure *at
   stays. From "/ext/a\n/ext/b\n" it gives "/ext/a" and leaves *at on "/ext/b\n". */
static bool safe_file_journal_line(const char** at, KeloString* out) {
    const char* end = strchr(*at, '\n');
    if(!end || end == *at || **at != '/') return false;
    kelo_string_printf(out, "%.*s", (int)(end - *at), *at);
    *at = end + 1;
    return true;
}

static bool safe_file_journal_read(Storage* storage, const char* journal, SafeFileJournal* entry) {
    char* text = NULL;
    size_t size = 0;
    if(safe_file_read_bounded(storage, journal, SAFE_FILE_JOURNAL_MAX, &text, &size) != SafeFileOk) return false;
    /* A zero byte inside the content would end the string functions early and hide what follows
       it; the length comparison rejects such a text. */
    bool valid = strlen(text) == size;
    char* end = NULL;
    unsigned long long length = valid ? strtoull(text, &end, 10) : 0;
    const char* at = end;
    /* strtoull also accepts leading white space and a sign, so the first character must be a
       digit. The earlier valid test guards *end, which is NULL when strtoull was skipped. */
    valid = valid && end != text && *end == '\n' && text[0] >= '0' && text[0] <= '9';
    if(valid) at = end + 1;
    /* The text must end exactly after the second path's newline. A journal cut anywhere, even just
       before that last newline, fails here or in the test above. */
    valid = valid && safe_file_journal_line(&at, entry->from) && safe_file_journal_line(&at, entry->to) && *at == '\0';
    entry->size = length;
    free(text);
    return valid;
}

/* Compares the length only, not the content; a missing path or a directory gives false. */
static bool safe_file_is_file_of_size(Storage* storage, const char* path, uint64_t size) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info) && info.size == size;
}

bool safe_file_replace(Storage* storage, const char* journal, const char* from, const char* to) {
    kelo_check(storage);
    kelo_check(journal && from && to);
    FileInfo info;
    bool ok = storage_common_stat(storage, from, &info) == FSE_OK && !file_info_is_dir(&info);
    if(ok) {
        /* A source of 1200 bytes, "/ext/a" and "/ext/b" give "1200\n/ext/a\n/ext/b\n", 19 bytes.
           The size lets a recovery tell a whole source from a missing or partial one. */
        KeloString* text = kelo_string_alloc_printf("%" PRIu64 "\n%s\n%s\n", info.size, from, to);
        /* Until the journal is whole on the card, a cut leaves the old file untouched. */
        ok = safe_file_write_temp(storage, journal, kelo_string_get_cstr(text), kelo_string_size(text)) ==
             SafeFileOk;
        kelo_string_free(text);
    }
    if(!ok) {
        /* Nothing has touched the target yet, so giving up costs only the new file. */
        storage_common_remove(storage, journal);
        storage_common_remove(storage, from);
        return false;
    }
    /* From here the target may be missing or partial, and the journal with the source is what
       leads back to a whole file. */
    ok = storage_common_rename(storage, from, to) == FSE_OK;
    if(!ok) kelo_log_print_format(KeloLogLevelError, TAG, "Replacing \"%s\" failed", to);
    /* A failed rename keeps its journal while the source is whole: the next recovery finishes it. */
    if(ok || !safe_file_is_file_of_size(storage, from, info.size)) storage_common_remove(storage, journal);
    return ok;
}

void safe_file_replace_recover(Storage* storage, const char* journal) {
    kelo_check(storage);
    kelo_check(journal);
    if(!storage_file_exists(storage, journal)) return;
    SafeFileJournal entry = {.from = kelo_string_alloc(), .to = kelo_string_alloc()};
    /* A failed read of any kind counts as no journal: the entry is not used and the journal is
       removed below. */
    if(!safe_file_journal_read(storage, journal, &entry)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Dropping an unfinished replace journal");
    } else if(safe_file_is_file_of_size(storage, kelo_string_get_cstr(entry.from), entry.size)) {
        /* The source is whole: whatever the target holds (nothing, a part of the copy, all of it), the
         * rename is done again. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Finishing the replace of \"%s\"", kelo_string_get_cstr(entry.to));
        if(storage_common_rename(storage, kelo_string_get_cstr(entry.from), kelo_string_get_cstr(entry.to)) !=
           FSE_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Replacing \"%s\" failed", kelo_string_get_cstr(entry.to));
            kelo_string_free(entry.from);
            kelo_string_free(entry.to);
            return; /* kept for the next try */
        }
    }
    /* Otherwise the copy was whole and only the source's removal was left, or the journal itself was
     * cut short before anything was replaced. */
    storage_common_remove(storage, journal);
    kelo_string_free(entry.from);
    kelo_string_free(entry.to);
}
