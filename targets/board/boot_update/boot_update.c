#include "boot_update.h"

#include "kelo_log.h"

/* The update stage loader is not part of this build yet: there is nothing to start, so the entry
 * point resets and the next boot is a normal one. */
void platform_boot_to_update(void) {
    kelo_log_print_format(KeloLogLevelWarn, "BootUpdate", "No update stage in this build");
}
