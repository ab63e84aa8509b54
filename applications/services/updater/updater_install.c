/* Download, SHA-256 verification, unpacking and the install job that chains them. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "path.h"
#include "sha256_calc.h"
#include "tar_archive.h"
#include "update_parser.h"
#include "updater_i.h"
#include "version.h"

/* ---- download ---- */

void updater_detail_copy(char detail[UPDATER_UPDATE_DETAIL_SIZE], const char* text) {
    /* Copies at most UPDATER_UPDATE_DETAIL_SIZE - 1 bytes and keeps whole UTF-8 characters when it
       has to cut. With a size of 8, "abcdef" followed by the bytes C3 A9 is 8 bytes long, so
       length becomes 7. text[7] is A9, a continuation byte, so length drops to 6, where C3 ends
       the loop. Only "abcdef" is copied, and half a character is not left at the end. */
    size_t length = strlen(text);
    if(length > UPDATER_UPDATE_DETAIL_SIZE - 1) {
        length = UPDATER_UPDATE_DETAIL_SIZE - 1;
        /* Back to the first byte of the character that the cut would split. */
        while(length > 0 && ((unsigned char)text[length] & 0xC0U) == 0x80U) length--;
    }
    memcpy(detail, text, length);
    /* Stays inside the array because length is at most UPDATER_UPDATE_DETAIL_SIZE - 1 by now. */
    detail[length] = '\0';
}

/* Called by the loader with updater as the context. The three figures are written within one
   acquire and release, so a reader of the state gets numbers from the same report. */
static void updater_download_status(const FetchLoaderStatus* status, void* context) {
    Updater* updater = context;
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = UpdaterUpdateEventActionProgress;
    state->as_download.total_size = status->total_download_size;
    state->as_download.received_size = status->received_download_size;
    state->as_download.speed_bytes_per_sec = status->speed_bytes_per_sec;
    kelo_state_release(updater->update_state);
}

/* Shows the loader's own text as the detail. It goes through updater_detail_copy because the field
   has a fixed size and the loader's text may be longer. */
static void updater_download_state_text(const KeloString* text, void* context) {
    Updater* updater = context;
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = UpdaterUpdateEventDetailChange;
    updater_detail_copy(state->detail, kelo_string_get_cstr(text));
    kelo_state_release(updater->update_state);
}

/* Turns the loader's final result into a message for updater_do_download, which blocks on
   download_queue. With is_abort_request false, the message ends that wait and its status becomes
   the result of the download. */
static void updater_download_done(FetchLoaderDoneStatus done, void* context) {
    Updater* updater = context;
    UpdaterDownloadMessage message = {.is_abort_request = false};
    switch(done) {
    case FetchLoaderDoneStatusSuccess:
        message.status = UpdaterStatusOk;
        break;
    case FetchLoaderDoneStatusFailure:
        message.status = UpdaterStatusDownloadFailure;
        break;
    case FetchLoaderDoneStatusAbort:
        message.status = UpdaterStatusDownloadAbort;
        break;
    default:
        message.status = UpdaterStatusUnknownFailure;
        break;
    }
    /* Waits for room in the queue and halts on an error, because updater_do_download waits without
       a timeout and would hang if this message were lost. */
    kelo_check(kelo_message_queue_put(updater->download_queue, &message, KeloWaitForever) == KeloStatusOk);
}

/* Takes ownership of url and path and frees both before returning, whether or not the download
   worked. The caller must not use them afterwards. */
UpdaterStatus updater_do_download(Updater* updater, KeloString* url, KeloString* path) {
    const char* url_text = kelo_string_get_cstr(url);
    const char* path_text = kelo_string_get_cstr(path);
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Downloading update bundle from %s into %s", url_text,
                          path_text);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_status_callback(loader, updater_download_status, updater);
    fetch_loader_set_state_callback(loader, updater_download_state_text, updater);
    fetch_loader_set_done_callback(loader, updater_download_done, updater);
    /* Set only while a download is in progress: stored once the callbacks are in place, and
       cleared again before the loader is freed. */
    updater->download_loader = loader;

    /* Remains the result when fetch_loader_run refuses to start. The queue is not read in that
       case, as no done message is expected. */
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    if(fetch_loader_run(loader, url_text, path_text)) {
        UpdaterDownloadMessage message;
        /* Two kinds of message arrive on this queue: abort requests and the loader's final result.
           An abort request does not end the loop. It is passed on to the loader, and the wait goes
           on until the done callback has posted, so the loader is not freed while it still has to
           report. Several abort requests in a row are handled the same way. */
        for(;;) {
            kelo_check(kelo_message_queue_get(updater->download_queue, &message, KeloWaitForever) == KeloStatusOk);
            if(!message.is_abort_request) break;
            fetch_loader_forced_done(loader);
        }
        status = message.status;
    }

    if(status == UpdaterStatusDownloadFailure) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to download update bundle from %s into %s",
                              url_text, path_text);
    } else if(status == UpdaterStatusDownloadAbort) {
        kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Update bundle download aborted");
    } else if(status != UpdaterStatusOk) {
        kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Update bundle download caused unknown failure");
    } else {
        kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Update bundle downloaded successfully");
    }
    /* Cleared before the free, so the field does not point at a released loader. */
    updater->download_loader = NULL;
    fetch_loader_free(loader);
    /* The strings go last because url_text and path_text point into them and are used by the log
       calls above. */
    kelo_string_free(url);
    kelo_string_free(path);
    return status;
}

/* ---- verification ---- */

UpdaterStatus updater_do_verify_bundle_sha(Updater* updater, KeloString* tar_path, KeloString* sha) {
    /* Owns tar_path and sha and frees both at the end. The text in path belongs to tar_path, so it
       is valid only until then. */
    const char* path = kelo_string_get_cstr(tar_path);
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Verifying SHA256 checksum of %s", path);
    /* Starts as false, so a malformed checksum ends in the same UpdaterStatusShaMismatch as a
       wrong one. */
    bool verified = false;
    /* Only lower-case hex can equal the digest: anything else fails without reading the file. */
    if(update_parser_is_sha256_text(kelo_string_get_cstr(sha))) {
        KeloString* digest = kelo_string_alloc();
        File* file = storage_file_alloc(updater->storage);
        /* The digest is compared only if the whole calculation succeeded. A file that cannot be
           read therefore also counts as a mismatch. */
        verified = sha256_string_calc_file(file, path, digest, NULL) && kelo_string_equal(digest, sha);
        storage_file_free(file);
        kelo_string_free(digest);
    }
    UpdaterStatus status = UpdaterStatusOk;
    if(verified) {
        kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "SHA256 checksum verified successfully");
    } else {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "SHA256 checksum verification failed for %s", path);
        status = UpdaterStatusShaMismatch;
    }
    kelo_string_free(tar_path);
    kelo_string_free(sha);
    return status;
}

/* ---- unpacking ---- */

static UpdaterStatus updater_unpack_steps(Updater* updater, const char* tar_path, KeloString* staging,
                                          KeloString* manifest_path) {
    const char* staging_path = kelo_string_get_cstr(staging);
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Unpacking update bundle from %s into %s", tar_path,
                          staging_path);
    /* An earlier attempt may have left files here. They are removed first, so that the new bundle
       does not get mixed with the remains of another one. */
    if(storage_dir_exists(updater->storage, staging_path)) {
        kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Cleaning up staging directory recursively...");
        storage_simply_remove_recursive(updater->storage, staging_path);
    }
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Creating staging directory...");
    if(path_recursive_create_dir(updater->storage, staging) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to create staging directory %s", staging_path);
        return UpdaterStatusUnpackCreateStagingDirectoryFailure;
    }
    TarArchive* archive = tar_archive_alloc(updater->storage);
    UpdaterStatus status = UpdaterStatusOk;
    /* Unpacking is tried only after a successful open. Both failures fall through to the single
       tar_archive_free below instead of returning here, so the archive is released on each path. */
    if(!tar_archive_open(archive, tar_path, TarOpenModeReadAuto)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to open %s as .tar archive", tar_path);
        status = UpdaterStatusUnpackArchiveOpenFailure;
    } else if(!tar_archive_unpack_to(archive, staging_path, NULL)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to unpack %s contents into %s", tar_path,
                              staging_path);
        status = UpdaterStatusUnpackArchiveUnpackFailure;
    }
    tar_archive_free(archive);
    if(status != UpdaterStatusOk) return status;
    /* The output is optional and is filled only on success. It is just the staging path joined
       with the manifest's name; updater_prepare_installation checks that the file exists. */
    if(manifest_path) path_concat(staging_path, UPDATER_MANIFEST_NAME, manifest_path);
    kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Update bundle unpacked successfully");
    return UpdaterStatusOk;
}

UpdaterStatus updater_do_unpack(Updater* updater, KeloString* tar_path, KeloString* staging_path,
                                KeloString* manifest_path) {
    /* Frees tar_path and staging_path after the steps, whatever their result. manifest_path is an
       output and stays with the caller. */
    UpdaterStatus status = updater_unpack_steps(updater, kelo_string_get_cstr(tar_path), staging_path, manifest_path);
    kelo_string_free(tar_path);
    kelo_string_free(staging_path);
    return status;
}
