# Libraries from Debian's packages (installed by tools/bootstrap, i386 beside amd64).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)
find_package(PkgConfig REQUIRED)
include(third_party)
# cJSON is a shared library: its allocations reach the firmware heap through its hooks (cjson_heap.h).
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
# zlib is a shared library too: the decoder hands it the firmware heap (zalloc and zfree).
find_package(ZLIB REQUIRED)
# OpenSSL for host code only: the co-processor model's TLS key and the TLS peers of the tests.
find_package(OpenSSL REQUIRED)
