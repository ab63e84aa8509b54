# Writes the factory firmware image of this build, the record the chip leaves the factory with and the
# recovery bundle installs: cmake -DSTAMP=version_stamp.h -DOUTPUT=firmware.bin -P factory_firmware.cmake
# Rewrites the file only when its bytes change, so an unchanged version rebuilds no bundle.
file(STRINGS ${STAMP} _line REGEX "^#define VERSION_STAMP_VERSION ")
string(REGEX REPLACE "^#define VERSION_STAMP_VERSION \"(.*)\"$" "\\1" _version "${_line}")
if(_version STREQUAL "" OR _version STREQUAL "${_line}")
  message(FATAL_ERROR "no VERSION_STAMP_VERSION in ${STAMP}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
write_if_changed(${OUTPUT} "vantrel factory firmware ${_version}")
