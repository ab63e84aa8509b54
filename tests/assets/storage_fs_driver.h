// The graphics layer's default drive over the storage service, as the GUI's file-system adapter
// gives it on the device: plain storage paths reach the card. For tests of asset readers that go
// through the layer (fonts, images) without the GUI.
#pragma once

#include <storage.h>

namespace storage_fs_driver {

// Registers the driver (once per process; later calls change the storage it uses).
void install(Storage* storage);

}  // namespace storage_fs_driver
