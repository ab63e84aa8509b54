/* "tar <cmd> <path> <args>". */
#include "tar_cli.h"

#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "path.h"
#include "storage.h"
#include "tar_archive.h"

#define TAR_CLI_EXT "/ext"
#define TAR_CLI_BKP "/bkp"

#define TAR_CLI_SUCCESS "\33[32msuccess\33[0m"
#define TAR_CLI_FAILED "\33[31mfailed\33[0m"

// In both commands path is the archive and args is the directory. A handler prints its own
// messages and the closing RET line, and the caller opens and closes the storage record around it.
typedef void (*TarCliHandler)(Storage* storage, KeloString* path, KeloString* args);

typedef struct {
    const char* command;
    const char* help;
    TarCliHandler handler;
} TarCliCommand;

// The slash after the partition name is part of the test: "/ext/a.tar" passes, while "/ext" alone
// and "/extra/a.tar" do not.
static bool tar_cli_path_allowed(const KeloString* path) {
    return kelo_string_start_with_str(path, TAR_CLI_EXT "/") || kelo_string_start_with_str(path, TAR_CLI_BKP "/");
}

// The unsigned subtraction gives the right difference even when the tick counter wraps during the
// run: a start of 0xFFFFFFF0 and an end of 0x10 give 32. The RET line has to stay the last one
// printed.
static void tar_cli_print_result(const char* what, bool ok, uint32_t start) {
    printf("%s %s in %lu ms \r\n", what, ok ? TAR_CLI_SUCCESS : TAR_CLI_FAILED,
           (unsigned long)(kelo_get_tick() - start));
    printf("RET: %d\r\n", ok ? 0 : 1);
}

static void tar_compress_directory_cli(Storage* storage, KeloString* path, KeloString* args) {
    const char* source = kelo_string_get_cstr(args);
    // Checked before the archive is opened for writing, so a mistyped source leaves the
    // destination file untouched.
    if(!storage_dir_exists(storage, source)) {
        printf("\033[31mError: Source directory does not exist: %s\r\n\033[0m", source);
        puts("RET: 1\r");
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = tar_archive_open(archive, kelo_string_get_cstr(path), TarOpenModeWrite);
    if(!ok) {
        printf("\033[31mError: Failed to open archive for writing\r\n\033[0m");
        puts("RET: 1\r");
    } else {
        uint32_t start = kelo_get_tick();
        printf("Compressing directory %s to %s\r\n", source, kelo_string_get_cstr(path));
        fflush(stdout);
        // The archive is finalized only when the whole directory was added; a failure in either
        // step gives "failed" and RET: 1.
        ok = tar_archive_add_dir(archive, source, "") && tar_archive_finalize(archive);
        tar_cli_print_result("Compression", ok, start);
    }
    tar_archive_free(archive);
}

static void tar_extract_files_cli(Storage* storage, KeloString* path, KeloString* args) {
    // The target directory is created together with its missing parents, since args may name a
    // path that does not exist yet.
    if(path_recursive_create_dir(storage, args) != FSE_OK) {
        printf("\033[31mError: Failed to create directory: %s\r\n\033[0m", kelo_string_get_cstr(args));
        puts("RET: 1\r");
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    // The automatic read mode lets one command take plain and compressed archives, with no option
    // for the format.
    bool ok = tar_archive_open(archive, kelo_string_get_cstr(path), TarOpenModeReadAuto);
    if(!ok) {
        printf("\033[31mError: Failed to open archive for reading\r\n\033[0m");
        puts("RET: 1\r");
    } else {
        uint32_t start = kelo_get_tick();
        printf("Extracting archive %s to %s\r\n", kelo_string_get_cstr(path), kelo_string_get_cstr(args));
        fflush(stdout);
        ok = tar_archive_unpack_to(archive, kelo_string_get_cstr(args), NULL);
        tar_cli_print_result("Decompression", ok, start);
    }
    tar_archive_free(archive);
}

// clang-format off
static const TarCliCommand tar_cli_commands[] = {
    {"c", "Compress directory to tar archive, <path> is the destination path, <args> is the source directory", tar_compress_directory_cli},
    {"x", "Extract files from tar archive, <path> is the tar file path, <args> is the destination directory", tar_extract_files_cli},
};
// clang-format on

#define TAR_CLI_COMMAND_COUNT (sizeof(tar_cli_commands) / sizeof(tar_cli_commands[0]))

static void tar_cli_print_usage(void) {
    puts("Usage:\r");
    puts("tar <cmd> <path> <args>\r");
    puts("The path must start with /bkp or /ext\r");
    puts("Cmd list:\r");
    // The list comes from the command table, so a new row there shows up in the usage text and in
    // the lookup without further changes.
    for(size_t i = 0; i < TAR_CLI_COMMAND_COUNT; i++) {
        printf("\t%s%s - %s\r\n", tar_cli_commands[i].command, "\t", tar_cli_commands[i].help);
    }
}

/* Both paths stay on the card's partitions; each wrong one gets its own line. */
static bool tar_cli_check_parameters(const char* command, const KeloString* path, const KeloString* args) {
    // Collected in a flag instead of returning at once, so that both paths are checked and the
    // example and RET line are printed a single time.
    bool ok = true;
    if(!tar_cli_path_allowed(path)) {
        printf("\33[31mError: Destination path must start with %s or %s: %s\r\n\33[0m", TAR_CLI_EXT, TAR_CLI_BKP,
               kelo_string_get_cstr(path));
        ok = false;
    }
    if(!tar_cli_path_allowed(args)) {
        printf("\033[31mError: Source path must start with %s or %s: %s\r\n\033[0m", TAR_CLI_EXT, TAR_CLI_BKP,
               kelo_string_get_cstr(args));
        ok = false;
    }
    if(!ok) {
        printf("Example: tar %s /ext/backup.tar /ext/mydir\r\n", command);
        puts("RET: 1\r");
    }
    return ok;
}

void tar_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    KeloString* command = kelo_string_alloc();
    KeloString* path = kelo_string_alloc();
    const TarCliCommand* row = NULL;
    // Each read takes its word off the front of args, so what remains is the last parameter. With
    // c "/ext/my a.tar" /ext/dir the command is c, the path is /ext/my a.tar and args is left as
    // /ext/dir. Only the middle parameter is read with quotes in mind.
    if(args_read_string_and_trim(args, command) && args_read_probably_quoted_string_and_trim(args, path)) {
        for(size_t i = 0; i < TAR_CLI_COMMAND_COUNT; i++) {
            if(kelo_string_equal_str(command, tar_cli_commands[i].command)) row = &tar_cli_commands[i];
        }
    }
    // The row is still NULL both when a word is missing and when the command is unknown, and
    // either case prints the usage.
    if(!row) {
        tar_cli_print_usage();
    } else if(tar_cli_check_parameters(row->command, path, args)) {
        Storage* storage = kelo_record_open(RECORD_STORAGE);
        row->handler(storage, path, args);
        kelo_record_close(RECORD_STORAGE);
    }
    kelo_string_free(path);
    kelo_string_free(command);
}
