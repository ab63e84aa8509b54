# Libraries from Debian's packages (installed by tools/bootstrap, i386 beside amd64).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)
find_package(PkgConfig REQUIRED)
include(third_party)
