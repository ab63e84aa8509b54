/*
 * Runs the "storage" shell command. storage_command cuts the line into a subcommand name, a path
 * and the remaining text, finds the name in a table and calls that row's handler; what cannot be
 * parsed or found prints the usage. Handlers that touch storage open its record for the length of
 * their work and release it again, so no state passes from one command to the next. Those that
 * stream file content hand a body function to storage_cli_on_file, which owns the handle. Text
 * goes out through stdout, while input and raw blocks use the pipe directly.
 */
#include "storage_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dir_walk.h"
#include "kelo_hal_nvm.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "md5_calc.h"
#include "power.h"
#include "strint.h"
#include "tar_archive.h"

#define STORAGE_CLI_READ_PIECE 128U
#define STORAGE_CLI_WRITE_BUFFER 512U
#define STORAGE_CLI_CHUNK_PIECE 1024U
// Size of the buffer for one directory entry's name, passed whole to storage_dir_read.
#define STORAGE_CLI_NAME_LENGTH 255U
#define STORAGE_CLI_REBOOT_DELAY_MS 100U

// args holds only what is left after the path was taken off, such as a byte count or a second
// path. The handler borrows both strings; storage_command frees them.
typedef void (*StorageCliCommandCallback)(PipeSide* pipe, KeloString* path, KeloString* args);

typedef struct {
    const char* command;
    const char* help;
    StorageCliCommandCallback impl;
} StorageCliCommand;

void storage_cli_print_error(FS_Error error) {
    printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

// Reads the error kept in the handle, so it has to run before the handle is closed or freed.
static void storage_cli_print_file_error(File* file) {
    storage_cli_print_error(storage_file_get_error(file));
}

// Each call needs its storage_cli_close on every way out, which is why handlers check their
// arguments before they come here.
static Storage* storage_cli_open(void) {
    return kelo_record_open(RECORD_STORAGE);
}

static void storage_cli_close(void) {
    kelo_record_close(RECORD_STORAGE);
}

/* A command's work on the file it opened. */
typedef void (*StorageCliFileBody)(PipeSide* pipe, File* file, void* context);

/* Opens path as asked, runs body on the file or prints why it did not open, and closes it. */
static void storage_cli_on_file(PipeSide* pipe, KeloString* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
                                StorageCliFileBody body, void* context) {
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if(storage_file_open(file, kelo_string_get_cstr(path), access_mode, open_mode)) {
        body(pipe, file, context);
    } else {
        storage_cli_print_file_error(file);
    }
    // Also runs after a failed open, because the service may have listed the handle before the
    // backend refused it, and only a close takes it off again. The handle goes before the storage
    // record it was allocated from.
    storage_file_close(file);
    storage_file_free(file);
    storage_cli_close();
}

static void storage_cli_print_entry(const char* name, const FileInfo* info) {
    if(file_info_is_dir(info)) {
        printf("\t[D] %s\r\n", name);
    } else {
        // The size is cut to its low 32 bits to fit %lu; anything below 4 GiB is shown unchanged.
        printf("\t[F] %s %lub\r\n", name, (unsigned long)(info->size & 0xFFFFFFFFU));
    }
}

static void storage_cli_list(PipeSide* pipe, KeloString* path, KeloString* args) {
    // "/" belongs to neither storage and the service would refuse it, so the two roots are listed
    // by hand. puts adds the line feed after each "\r".
    if(kelo_string_equal_str(path, "/")) {
        puts("\t[D] bkp\r");
        puts("\t[D] ext\r");
        return;
    }
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if(storage_dir_open(file, kelo_string_get_cstr(path))) {
        FileInfo info;
        char name[STORAGE_CLI_NAME_LENGTH];
        bool any = false;
        while(storage_dir_read(file, &info, name, sizeof(name))) {
            storage_cli_print_entry(name, &info);
            any = true;
        }
        if(!any) puts("\tEmpty\r");
    } else {
        storage_cli_print_file_error(file);
    }
    storage_dir_close(file);
    storage_file_free(file);
    storage_cli_close();
}

// Uses the caller's storage and leaves it open, so that storage_cli_tree can walk both roots on
// one record. An error is printed and ends only this walk.
static void storage_cli_tree_of(Storage* storage, const char* path) {
    DirWalk* walk = dir_walk_alloc(storage);
    KeloString* name = kelo_string_alloc();
    if(dir_walk_open(walk, path)) {
        FileInfo info;
        bool any = false;
        while(dir_walk_read(walk, name, &info) == DirWalkOK) {
            storage_cli_print_entry(kelo_string_get_cstr(name), &info);
            any = true;
        }
        if(!any) puts("\tEmpty\r");
    } else {
        storage_cli_print_error(dir_walk_get_error(walk));
    }
    dir_walk_close(walk);
    kelo_string_free(name);
    dir_walk_free(walk);
}

static void storage_cli_tree(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    if(kelo_string_equal_str(path, "/")) {
        puts("\t[D] bkp\r");
        storage_cli_tree_of(storage, "/bkp");
        puts("\t[D] ext\r");
        storage_cli_tree_of(storage, "/ext");
    } else {
        storage_cli_tree_of(storage, kelo_string_get_cstr(path));
    }
    storage_cli_close();
}

static void storage_cli_stat(PipeSide* pipe, KeloString* path, KeloString* args) {
    if(kelo_string_equal_str(path, "/")) {
        puts("Storage\r");
        return;
    }
    Storage* storage = storage_cli_open();
    // Only the exact root names give the space figures; any other path, "/ext/" included, is
    // looked up as a file or directory.
    if(kelo_string_equal_str(path, "/ext") || kelo_string_equal_str(path, "/bkp")) {
        uint64_t total = 0;
        uint64_t free_space = 0;
        bool read_only = false;
        FS_Error error = storage_common_fs_info(storage, kelo_string_get_cstr(path), &total, &free_space, &read_only);
        if(error == FSE_OK) {
            // Dividing before the cast keeps large cards in range of a 32-bit long: 64 GiB is
            // 68719476736 bytes, too many for it, but only 67108864 KiB.
            printf("Storage%s, %luKiB total, %luKiB free\r\n", read_only ? ", read-only" : "",
                   (unsigned long)(total / 1024), (unsigned long)(free_space / 1024));
        } else {
            storage_cli_print_error(error);
        }
    } else {
        FileInfo info;
        FS_Error error = storage_common_stat(storage, kelo_string_get_cstr(path), &info);
        if(error != FSE_OK) {
            storage_cli_print_error(error);
        } else if(file_info_is_dir(&info)) {
            puts("Directory\r");
        } else {
            printf("File, size: %lub\r\n", (unsigned long)(info.size & 0xFFFFFFFFU));
        }
    }
    storage_cli_close();
}

static void storage_cli_info(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    SDInfo info;
    // Zeroed first, so that a field the backend does not fill prints as zero or empty text and not
    // as stray memory.
    memset(&info, 0, sizeof(info));
    FS_Error error = storage_sd_info(storage, kelo_string_get_cstr(path), &info);
    if(error == FSE_OK) {
        printf("Label: %s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\nID: %02x%s %s v%i.%i\r\n"
               "SN: %04lx %02i/%i\r\n",
               info.label, sd_api_get_fs_type_text(info.fs_type), (unsigned long)info.kb_total,
               (unsigned long)info.kb_free, (unsigned long)(info.kb_total - info.kb_free), info.manufacturer_id,
               info.oem_id, info.product_name, info.product_revision_major, info.product_revision_minor,
               (unsigned long)info.product_serial_number, info.manufacturing_month, info.manufacturing_year);
    } else {
        storage_cli_print_error(error);
    }
    storage_cli_close();
}

static void storage_cli_md5(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    KeloString* digest = kelo_string_alloc();
    FS_Error error = FSE_OK;
    // The helper gets the path and an unopened handle, and reports its failure through error, not
    // through the handle.
    if(md5_string_calc_file(file, kelo_string_get_cstr(path), digest, &error)) {
        printf("%s\r\n", kelo_string_get_cstr(digest));
    } else {
        storage_cli_print_error(error);
    }
    kelo_string_free(digest);
    storage_file_free(file);
    storage_cli_close();
}

static void storage_cli_read_file(PipeSide* pipe, File* file, void* context) {
    // The size goes out ahead of the content, so the receiving side can tell where the file ends
    // and the closing line break begins.
    printf("Size: %lu\r\n", (unsigned long)(storage_file_size(file) & 0xFFFFFFFFU));
    char buffer[STORAGE_CLI_READ_PIECE];
    size_t read;
    while((read = storage_file_read(file, buffer, sizeof(buffer))) > 0) {
        // Written byte by byte because the content may hold zero bytes, at which a string print
        // would stop.
        for(size_t i = 0; i < read; i++) putchar(buffer[i]);
    }
    puts("\r");
}

static void storage_cli_read(PipeSide* pipe, KeloString* path, KeloString* args) {
    storage_cli_on_file(pipe, path, FSAM_READ, FSOM_OPEN_EXISTING, storage_cli_read_file, NULL);
}

static void storage_cli_write_file(PipeSide* pipe, File* file, void* context) {
    puts("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r");
    fflush(stdout);
    uint8_t* buffer = malloc(STORAGE_CLI_WRITE_BUFFER);
    size_t used = 0;
    for(;;) {
        uint8_t c;
        if(pipe_receive(pipe, &c, 1) != 1) break; /* the session ended: the buffer is dropped */
        // Ctrl+C ends the input and is not stored. What has gathered since the last full buffer is
        // written now; nothing is written if the buffer is empty.
        if(c == CLI_ETX) {
            if(used > 0 && storage_file_write(file, buffer, used) != used) storage_cli_print_file_error(file);
            break;
        }
        // used is below the buffer size here, because a full buffer is written and reset at the
        // end of the same round.
        buffer[used++] = c;
        putchar(c);
        fflush(stdout);
        // Writing in whole buffers spares a storage request per key. After 1300 typed bytes, two
        // writes of 512 have been made and Ctrl+C writes the other 276.
        if(used == STORAGE_CLI_WRITE_BUFFER) {
            if(storage_file_write(file, buffer, used) != used) {
                storage_cli_print_file_error(file);
                break;
            }
            used = 0;
        }
    }
    free(buffer);
    puts("\r");
}

static void storage_cli_write(PipeSide* pipe, KeloString* path, KeloString* args) {
    storage_cli_on_file(pipe, path, FSAM_WRITE, FSOM_OPEN_APPEND, storage_cli_write_file, NULL);
}

/* Up to length bytes from the pipe: whatever has come, or what comes first after a wait. 0 when the
 * pipe broke or nothing came for the inactivity time. */
static size_t storage_cli_receive_some(PipeSide* pipe, uint8_t* data, size_t length) {
    // The inactivity time starts anew with each call, so it limits the gap between arrivals and
    // not the whole transfer.
    uint32_t start = kelo_get_tick();
    for(;;) {
        size_t available = pipe_bytes_available(pipe);
        // Asks for no more than has already arrived, so the receive need not wait. Looking at the
        // bytes before the pipe's state lets data that came in before a break still be delivered.
        if(available > 0) return pipe_receive(pipe, data, available < length ? available : length);
        if(pipe_state(pipe) == PipeStateBroken) return 0;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ticks.
        if(kelo_get_tick() - start >= kelo_ms_to_ticks(STORAGE_CLI_CHUNK_INACTIVITY_MS)) return 0;
        kelo_delay_ms(1);
    }
}

static void storage_cli_write_chunk_file(PipeSide* pipe, File* file, void* context) {
    // Works on a copy, so the caller's count keeps its value. A count of 0 prints "Ready" and
    // writes nothing.
    uint32_t count = *(const uint32_t*)context;
    puts("Ready\r");
    // The sender waits for this line before it starts, so it must not linger in the stdout buffer.
    fflush(stdout);
    uint8_t* buffer = malloc(STORAGE_CLI_CHUNK_PIECE);
    while(count > 0) {
        // A count of 2500 arrives as pieces of 1024, 1024 and 452 bytes. Each is written once it
        // is complete, so a transfer that stops during the third leaves the first 2048 bytes in
        // the file.
        size_t piece = count < STORAGE_CLI_CHUNK_PIECE ? count : STORAGE_CLI_CHUNK_PIECE;
        size_t got = 0;
        while(got < piece) {
            size_t more = storage_cli_receive_some(pipe, buffer + got, piece - got);
            if(more == 0) break;
            got += more;
        }
        /* A piece that stays short (the session ended or stalled) ends the transfer unwritten. */
        if(got < piece) break;
        if(storage_file_write(file, buffer, piece) != piece) {
            storage_cli_print_file_error(file);
            break;
        }
        count -= (uint32_t)piece;
    }
    free(buffer);
}

static void storage_cli_write_chunk(PipeSide* pipe, KeloString* path, KeloString* args) {
    uint32_t count = 0;
    char* end = NULL;
    // The number must fill the whole argument: "4096" is taken, "4096x" stops short of the end and
    // prints the usage. This is settled before the file is opened.
    if(kelo_string_empty(args) ||
       strint_to_uint32(kelo_string_get_cstr(args), &end, &count, 10) != StrintParseNoError || *end != '\0') {
        storage_cli_print_usage();
        return;
    }
    storage_cli_on_file(pipe, path, FSAM_WRITE, FSOM_OPEN_APPEND, storage_cli_write_chunk_file, &count);
}

static void storage_cli_read_chunks_file(PipeSide* pipe, File* file, void* context) {
    // The block is how much follows each "Ready?", as agreed with the receiver; it is not the size
    // of the buffer. With 0 only the size is printed.
    const unsigned long block = *(const unsigned long*)context;
    uint64_t left = storage_file_size(file);
    printf("Size: %llu\r\n", (unsigned long long)left);
    if(block == 0) {
        puts("\r");
    } else {
        // Memory stays at 1024 bytes or less whatever block was asked for. A 5000-byte file read
        // in blocks of 3000 sends 1024, 1024 and 952 after the first answer, then 1024 and 976
        // after the second.
        size_t piece = block < STORAGE_CLI_CHUNK_PIECE ? block : STORAGE_CLI_CHUNK_PIECE;
        uint8_t* buffer = malloc(piece);
        while(left > 0) {
            puts("\r\nReady?\r");
            // The data below bypasses stdout, so the prompt has to leave its buffer first or it
            // could arrive after the bytes it announces.
            fflush(stdout);
            uint8_t answer;
            // Any byte counts as the answer and its value is ignored; no byte means that the
            // session ended.
            if(pipe_receive(pipe, &answer, 1) != 1) break;
            uint64_t to_send = left < block ? left : block;
            uint64_t sent = 0;
            while(sent < to_send) {
                size_t want = (size_t)(to_send - sent < piece ? to_send - sent : piece);
                size_t read = storage_file_read(file, buffer, want);
                // The file gave less than its size promised. The test after this loop reports it
                // and ends the transfer, since the receiver would otherwise count on a full block.
                if(read == 0) break;
                pipe_send(pipe, buffer, read);
                sent += read;
            }
            if(sent < to_send) {
                storage_cli_print_file_error(file);
                break;
            }
            left -= sent;
        }
        free(buffer);
        puts("\r");
    }
}

static void storage_cli_read_chunks(PipeSide* pipe, KeloString* path, KeloString* args) {
    unsigned long block = 0;
    char tail = 0;
    // tail exists to catch trailing text, since exactly one conversion must succeed: "512" gives
    // 1, "512k" gives 2, and a text without a number gives 0 or EOF.
    if(sscanf(kelo_string_get_cstr(args), "%lu%c", &block, &tail) != 1) {
        storage_cli_print_usage();
        return;
    }
    storage_cli_on_file(pipe, path, FSAM_READ, FSOM_OPEN_EXISTING, storage_cli_read_chunks_file, &block);
}

// Both commands take their second path from args and differ only in the storage call. A missing
// target prints the usage without opening the storage.
static void storage_cli_copy_or_rename(KeloString* path, KeloString* args, bool rename) {
    KeloString* new_path = kelo_string_alloc();
    if(args_read_probably_quoted_string_and_trim(args, new_path)) {
        Storage* storage = storage_cli_open();
        FS_Error error =
            rename ? storage_common_rename(storage, kelo_string_get_cstr(path), kelo_string_get_cstr(new_path))
                   : storage_common_copy(storage, kelo_string_get_cstr(path), kelo_string_get_cstr(new_path));
        if(error != FSE_OK) storage_cli_print_error(error);
        storage_cli_close();
    } else {
        storage_cli_print_usage();
    }
    kelo_string_free(new_path);
}

static void storage_cli_copy(PipeSide* pipe, KeloString* path, KeloString* args) {
    storage_cli_copy_or_rename(path, args, false);
}

static void storage_cli_rename(PipeSide* pipe, KeloString* path, KeloString* args) {
    storage_cli_copy_or_rename(path, args, true);
}

static void storage_cli_remove(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    FS_Error error = storage_common_remove(storage, kelo_string_get_cstr(path));
    if(error != FSE_OK) storage_cli_print_error(error);
    storage_cli_close();
}

static void storage_cli_mkdir(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    FS_Error error = storage_common_mkdir(storage, kelo_string_get_cstr(path));
    if(error != FSE_OK) storage_cli_print_error(error);
    storage_cli_close();
}

static void storage_cli_timestamp(PipeSide* pipe, KeloString* path, KeloString* args) {
    Storage* storage = storage_cli_open();
    uint32_t timestamp = 0;
    // The value is the stamp of the whole storage, so any path on the same one gives the same
    // answer.
    if(storage_common_timestamp(storage, kelo_string_get_cstr(path), &timestamp) == FSE_OK) {
        printf("Timestamp %lu\r\n", (unsigned long)timestamp);
    } else {
        puts("Invalid arguments\r");
    }
    storage_cli_close();
}

// Only reports progress: it prints each entry it is handed and answers true for all of them.
static bool storage_cli_extract_entry(const char* entry_name, bool is_directory, void* context) {
    printf("\t%s %s\r\n", is_directory ? "D" : "F", entry_name);
    return true;
}

static void storage_cli_extract(PipeSide* pipe, KeloString* path, KeloString* args) {
    KeloString* destination = kelo_string_alloc();
    // Parsed before anything is opened, so this early exit has just the string to free.
    if(!args_read_probably_quoted_string_and_trim(args, destination)) {
        storage_cli_print_usage();
        kelo_string_free(destination);
        return;
    }
    Storage* storage = storage_cli_open();
    TarArchive* archive = tar_archive_alloc(storage);
    if(!tar_archive_open(archive, kelo_string_get_cstr(path), TarOpenModeReadAuto)) {
        puts("Failed to open archive\r");
    } else {
        uint32_t start = kelo_get_tick();
        tar_archive_set_file_callback(archive, storage_cli_extract_entry, NULL);
        printf("Unpacking to %s\r\n", kelo_string_get_cstr(destination));
        // The time printed below covers the listing of the entries as well as the unpacking, and
        // is given in kernel ticks, not milliseconds.
        bool unpacked = tar_archive_unpack_to(archive, kelo_string_get_cstr(destination), NULL);
        printf("Decompression %s in %lu ticks \r\n", unpacked ? "success" : "failed",
               (unsigned long)(kelo_get_tick() - start));
    }
    // Freed whether or not it could be opened, and ahead of the storage it was allocated with.
    tar_archive_free(archive);
    storage_cli_close();
    kelo_string_free(destination);
}

static void storage_cli_format(PipeSide* pipe, KeloString* path, KeloString* args) {
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", kelo_string_get_cstr(path));
    // The question comes before the storage is opened, so a refusal leaves nothing to release.
    if(!cli_confirm(pipe, "Cancelled.\r\n")) return;
    puts("Formatting, please wait...\r");
    // The format holds this thread until it is done; without the flush the notice could appear
    // only afterwards.
    fflush(stdout);
    Storage* storage = storage_cli_open();
    FS_Error error = storage_sd_format(storage, kelo_string_get_cstr(path));
    if(error == FSE_OK) {
        puts("Patition was successfully formatted.\r");
    } else {
        storage_cli_print_error(error);
    }
    storage_cli_close();
}

static void storage_cli_mkfs(PipeSide* pipe, KeloString* path, KeloString* args) {
    printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! Are you sure "
           "(y/n)?\r\n",
           kelo_string_get_cstr(path));
    if(!cli_confirm(pipe, "Cancelled.\r\n")) return;
    puts("Creating filesystem, please wait...\r");
    fflush(stdout);
    Storage* storage = storage_cli_open();
    // The service accepts only "/" here, because the operation remakes both storages; another path
    // comes back as an error after the question was answered.
    FS_Error error = storage_sd_make_filesystem(storage, kelo_string_get_cstr(path));
    // Released before the result is judged, so the failure exit below needs no cleanup of its own.
    storage_cli_close();
    if(error != FSE_OK) {
        storage_cli_print_error(error);
        return;
    }
    puts("Filesystem was successfully created.\r");
    // Reached only after success: a failed attempt neither resets this memory nor reboots.
    kelo_hal_nvm_reset();
    puts("Rebooting...\r");
    fflush(stdout);
    // Gives the last line time to leave the device before the reboot cuts the connection.
    kelo_delay_ms(STORAGE_CLI_REBOOT_DELAY_MS);
    Power* power = kelo_record_open(RECORD_POWER);
    power_reboot(power, PowerRebootNormal);
    kelo_record_close(RECORD_POWER);
}

// clang-format off
static const StorageCliCommand storage_cli_commands[] = {
    {"write_chunk", "read data from cli and append it to file, <args> should contain how many bytes you want to write", storage_cli_write_chunk},
    {"read_chunks", "read data from file and print file size and content to cli, <args> should contain how many bytes you want to read in block", storage_cli_read_chunks},
    {"list",        "list files and dirs", storage_cli_list},
    {"md5",         "md5 hash of the file", storage_cli_md5},
    {"stat",        "info about file or dir", storage_cli_stat},
    {"info",        "get FS info", storage_cli_info},
    {"tree",        "list files and dirs, recursive", storage_cli_tree},
    {"read",        "read text from file and print file size and content to cli", storage_cli_read},
    {"write",       "read text from cli and append it to file, stops by ctrl+c", storage_cli_write},
    {"copy",        "copy file to new file, <args> must contain new path", storage_cli_copy},
    {"remove",      "delete the file or directory", storage_cli_remove},
    {"rename",      "move file to new file, <args> must contain new path", storage_cli_rename},
    {"mkdir",       "creates a new directory", storage_cli_mkdir},
    {"timestamp",   "last modification timestamp", storage_cli_timestamp},
    {"extract",     "extract tar archive to destination", storage_cli_extract},
    {"format",      "format filesystem on specified partition", storage_cli_format},
    {"mkfs",        "create filesystem, path must be \"/\"", storage_cli_mkfs},
};
// clang-format on

#define STORAGE_CLI_COMMAND_COUNT (sizeof(storage_cli_commands) / sizeof(storage_cli_commands[0]))

void storage_cli_print_usage(void) {
    puts("Usage:\r");
    puts("storage <cmd> <path> <args>\r");
    puts("The path must start with /bkp or /ext\r");
    puts("Cmd list:\r");
    // Printed from the table that storage_command searches, so a new row appears in the help and
    // becomes callable at once.
    for(size_t i = 0; i < STORAGE_CLI_COMMAND_COUNT; i++) {
        const StorageCliCommand* row = &storage_cli_commands[i];
        // Short names get a second tab so that the help texts line up: "list" needs two to reach
        // the column that "write_chunk" reaches with one.
        printf("\t%s%s - %s\r\n", row->command, strlen(row->command) <= 8 ? "\t\t" : "\t", row->help);
    }
}

void storage_command(PipeSide* pipe, KeloString* args, void* context) {
    KeloString* name = kelo_string_alloc();
    KeloString* path = kelo_string_alloc();
    // Order matters, as each call takes its part off the front of args. From copy "/ext/a b"
    // /ext/c the name is copy, the path is /ext/a b, and /ext/c remains for the handler. The
    // quotes let a path contain spaces.
    if(args_read_string_and_trim(args, name) && args_read_probably_quoted_string_and_trim(args, path)) {
        const StorageCliCommand* row = NULL;
        for(size_t i = 0; i < STORAGE_CLI_COMMAND_COUNT; i++) {
            if(kelo_string_equal_str(name, storage_cli_commands[i].command)) row = &storage_cli_commands[i];
        }
        if(row) {
            row->impl(pipe, path, args);
        } else {
            storage_cli_print_usage();
        }
    } else {
        storage_cli_print_usage();
    }
    // Both strings are freed here on every route, so a handler must neither free its path nor keep
    // a pointer to it.
    kelo_string_free(name);
    kelo_string_free(path);
}
