// The factory preparation of a new card image, through the firmware's own FAT layer.
#pragma once

#include <cstdint>

#include "board_card_host.h"

// Partitions and formats the new all-zero image open on fd: partition 1 of 256 MiB, partition 2 the
// rest; then, with a bundle folder, copies its "bkp" tree onto partition 1 and its "ext" tree onto
// partition 2, and with a recovery folder, that tree into partition 1's "/recovery". False when
// physical drive 0 of the FAT layer is taken or a step fails.
bool board_card_format_new_image(int fd, uint64_t bytes, BoardCardFormat format, const char* bundle_dir,
                                 const char* recovery_dir);
