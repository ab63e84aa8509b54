# Libraries compiled by our build from the source packages that tools/bootstrap unpacks into its cache,
# with the firmware's configuration headers (targets/board/config) and the firmware's flags. Their code is
# not ours, so its warnings are off and its headers are system headers for the code that includes them.

set(VANTREL_DEPS_DIR "" CACHE PATH "Cache folder of tools/bootstrap (holds deps.cmake); empty: the default")
if(VANTREL_DEPS_DIR)
  set(_vantrel_deps ${VANTREL_DEPS_DIR})
elseif(DEFINED ENV{VANTREL_CACHE})
  set(_vantrel_deps $ENV{VANTREL_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_vantrel_deps $ENV{XDG_CACHE_HOME}/vantrel)
else()
  set(_vantrel_deps $ENV{HOME}/.cache/vantrel)
endif()
if(NOT EXISTS ${_vantrel_deps}/deps.cmake)
  message(FATAL_ERROR "${_vantrel_deps}/deps.cmake is missing: run tools/bootstrap (or tools/build), "
                      "or point VANTREL_DEPS_DIR at its cache folder.")
endif()
include(${_vantrel_deps}/deps.cmake)
foreach(_dir VANTREL_LWIP_DIR VANTREL_MBEDTLS_DIR VANTREL_HEATSHRINK_DIR VANTREL_TINYUSB_DIR VANTREL_NANOPB_DIR)
  if(NOT IS_DIRECTORY "${${_dir}}")
    message(FATAL_ERROR "${_dir} (${${_dir}}) from ${_vantrel_deps}/deps.cmake is missing: run tools/bootstrap.")
  endif()
endforeach()

set(VANTREL_BOARD_CONFIG_DIR ${CMAKE_CURRENT_LIST_DIR}/../targets/board/config)
cmake_path(NORMAL_PATH VANTREL_BOARD_CONFIG_DIR)

# A static library of third-party C code built like firmware code, but without its warnings.
function(vantrel_third_party_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE -w ${VANTREL_FIRMWARE_C_FLAGS})
  target_include_directories(${name} PUBLIC ${VANTREL_BOARD_CONFIG_DIR})
endfunction()

# --- lwIP -------------------------------------------------------------------------------------------------

set(_lwip ${VANTREL_LWIP_DIR}/src)
set(VANTREL_LWIP_CORE_SOURCES
    ${_lwip}/core/init.c ${_lwip}/core/def.c ${_lwip}/core/dns.c ${_lwip}/core/inet_chksum.c
    ${_lwip}/core/ip.c ${_lwip}/core/mem.c ${_lwip}/core/memp.c ${_lwip}/core/netif.c ${_lwip}/core/pbuf.c
    ${_lwip}/core/raw.c ${_lwip}/core/stats.c ${_lwip}/core/sys.c ${_lwip}/core/altcp.c
    ${_lwip}/core/altcp_alloc.c ${_lwip}/core/altcp_tcp.c ${_lwip}/core/tcp.c ${_lwip}/core/tcp_in.c
    ${_lwip}/core/tcp_out.c ${_lwip}/core/timeouts.c ${_lwip}/core/udp.c
    ${_lwip}/core/ipv4/acd.c ${_lwip}/core/ipv4/dhcp.c ${_lwip}/core/ipv4/etharp.c
    ${_lwip}/core/ipv4/icmp.c ${_lwip}/core/ipv4/igmp.c ${_lwip}/core/ipv4/ip4.c
    ${_lwip}/core/ipv4/ip4_addr.c ${_lwip}/core/ipv4/ip4_frag.c
    ${_lwip}/netif/ethernet.c
    ${_lwip}/apps/mdns/mdns.c ${_lwip}/apps/mdns/mdns_domain.c ${_lwip}/apps/mdns/mdns_out.c
    ${_lwip}/apps/lwiperf/lwiperf.c)
# The sequential API (netconn, sockets, the tcpip thread) over the OS layer of the network service
# (applications/services/network/sys_arch.c), whose library links this one.
set(VANTREL_LWIP_OS_SOURCES
    ${_lwip}/api/api_lib.c ${_lwip}/api/api_msg.c ${_lwip}/api/err.c ${_lwip}/api/if_api.c
    ${_lwip}/api/netbuf.c ${_lwip}/api/netdb.c ${_lwip}/api/netifapi.c ${_lwip}/api/sockets.c
    ${_lwip}/api/tcpip.c)
vantrel_third_party_library(third_party_lwip ${VANTREL_LWIP_CORE_SOURCES} ${VANTREL_LWIP_OS_SOURCES})
target_include_directories(third_party_lwip SYSTEM PUBLIC ${_lwip}/include)

# --- mbed TLS (mbedcrypto, mbedx509 and mbedtls in one library) -------------------------------------------

# Modules the configuration leaves out compile to nothing, so every library source is listed.
file(GLOB VANTREL_MBEDTLS_SOURCES ${VANTREL_MBEDTLS_DIR}/library/*.c)

# One change of ours (cmake/patches/mbedtls-sign-message.patch): a key held on the co-processor signs
# the whole CertificateVerify content. It is applied to copies in the build folder, which are compiled
# in place of the fetched files; the sources that include the changed header are copied beside it
# unchanged, so every user of the key type table sees the same layout. The fetched sources stay as
# fetched.
set(VANTREL_MBEDTLS_PATCH ${CMAKE_CURRENT_LIST_DIR}/patches/mbedtls-sign-message.patch)
cmake_path(NORMAL_PATH VANTREL_MBEDTLS_PATCH)
set(VANTREL_MBEDTLS_PATCHED_DIR ${CMAKE_BINARY_DIR}/third_party/mbedtls)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VANTREL_MBEDTLS_PATCH})
file(STRINGS ${VANTREL_MBEDTLS_DIR}/include/mbedtls/build_info.h _mbedtls_version
     REGEX "^#define MBEDTLS_VERSION_STRING +\"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" _mbedtls_version "${_mbedtls_version}")
if(NOT _mbedtls_version MATCHES "^3\\.6\\.")
  message(FATAL_ERROR "${VANTREL_MBEDTLS_PATCH}: made for mbed TLS 3.6, but ${VANTREL_MBEDTLS_DIR} holds "
                      "version '${_mbedtls_version}'")
endif()
set(_mbedtls_patched_files library/pk_wrap.h library/ssl_tls13_generic.c)
set(_mbedtls_header_users library/pk.c library/pk_wrap.c library/psa_crypto.c)
set(_stage ${VANTREL_MBEDTLS_PATCHED_DIR}/stage)
file(REMOVE_RECURSE ${_stage})
file(MAKE_DIRECTORY ${_stage}/library ${VANTREL_MBEDTLS_PATCHED_DIR}/library)
foreach(_file ${_mbedtls_patched_files})
  file(COPY_FILE ${VANTREL_MBEDTLS_DIR}/${_file} ${_stage}/${_file})
endforeach()
execute_process(COMMAND patch -p1 --forward --batch --silent -d ${_stage} -i ${VANTREL_MBEDTLS_PATCH}
                RESULT_VARIABLE _patch_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _patch_rc EQUAL 0)
  message(FATAL_ERROR "${VANTREL_MBEDTLS_PATCH}: does not apply to mbed TLS ${_mbedtls_version} in "
                      "${VANTREL_MBEDTLS_DIR}")
endif()
# Only a changed file is written again, so a new configure does not rebuild the library.
foreach(_file ${_mbedtls_patched_files})
  file(COPY_FILE ${_stage}/${_file} ${VANTREL_MBEDTLS_PATCHED_DIR}/${_file} ONLY_IF_DIFFERENT)
endforeach()
foreach(_file ${_mbedtls_header_users})
  file(COPY_FILE ${VANTREL_MBEDTLS_DIR}/${_file} ${VANTREL_MBEDTLS_PATCHED_DIR}/${_file} ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE ${_stage})
foreach(_file library/ssl_tls13_generic.c ${_mbedtls_header_users})
  list(REMOVE_ITEM VANTREL_MBEDTLS_SOURCES ${VANTREL_MBEDTLS_DIR}/${_file})
  list(APPEND VANTREL_MBEDTLS_SOURCES ${VANTREL_MBEDTLS_PATCHED_DIR}/${_file})
endforeach()

vantrel_third_party_library(third_party_mbedtls ${VANTREL_MBEDTLS_SOURCES})
# The package's folder name holds a '~', which CMake quotes in the Ninja depfile path and Ninja then does
# not find: the objects' header dependencies are lost. Name our configuration headers, so a change of the
# configuration rebuilds every object (stale ones would disagree on the structures' layout).
set_source_files_properties(${VANTREL_MBEDTLS_SOURCES} TARGET_DIRECTORY third_party_mbedtls PROPERTIES
    OBJECT_DEPENDS "${VANTREL_BOARD_CONFIG_DIR}/mbedtls_config.h;${VANTREL_BOARD_CONFIG_DIR}/threading_alt.h")
target_include_directories(third_party_mbedtls SYSTEM PUBLIC ${VANTREL_MBEDTLS_DIR}/include)
target_include_directories(third_party_mbedtls PRIVATE ${VANTREL_MBEDTLS_DIR}/library)
# Angle brackets: a quoted name would find mbed TLS's own default mbedtls_config.h beside build_info.h.
target_compile_definitions(third_party_mbedtls PUBLIC "MBEDTLS_CONFIG_FILE=<mbedtls_config.h>")

# --- TinyUSB (device stack and the CDC-NCM class) ----------------------------------------------------------

# The controller driver (dcd_*) is kelo_hal_usb_dcd; the OS layer (tusb_os_custom.h) is over the core runtime,
# and the USB service holds its stack lock.
set(_tusb ${VANTREL_TINYUSB_DIR}/src)
vantrel_third_party_library(third_party_tinyusb
    ${_tusb}/tusb.c ${_tusb}/common/tusb_fifo.c ${_tusb}/device/usbd.c ${_tusb}/device/usbd_control.c
    ${_tusb}/class/net/ncm_device.c)
target_include_directories(third_party_tinyusb SYSTEM PUBLIC ${_tusb})
target_link_libraries(third_party_tinyusb PUBLIC kelo)

# --- heatshrink (decoder; the encoder for host tools and tests) --------------------------------------------

# The sources are copied without the shipped heatshrink_config.h: headers include it by a quoted name,
# which would find the shipped one beside them before ours.
set(_hs ${CMAKE_BINARY_DIR}/third_party/heatshrink)
foreach(_file heatshrink_common.h heatshrink_decoder.h heatshrink_decoder.c heatshrink_encoder.h
              heatshrink_encoder.c)
  configure_file(${VANTREL_HEATSHRINK_DIR}/${_file} ${_hs}/${_file} COPYONLY)
endforeach()
vantrel_third_party_library(third_party_heatshrink ${_hs}/heatshrink_decoder.c)
target_include_directories(third_party_heatshrink SYSTEM PUBLIC ${_hs})
add_library(third_party_heatshrink_encoder STATIC ${_hs}/heatshrink_encoder.c)
target_compile_options(third_party_heatshrink_encoder PRIVATE -w)
target_include_directories(third_party_heatshrink_encoder SYSTEM PUBLIC ${_hs})
target_include_directories(third_party_heatshrink_encoder PUBLIC ${VANTREL_BOARD_CONFIG_DIR})
# The command-line encoder, a host tool: it makes the compressed archives of the tests.
configure_file(${VANTREL_HEATSHRINK_DIR}/heatshrink.c ${_hs}/heatshrink.c COPYONLY)
add_executable(heatshrink ${_hs}/heatshrink.c ${_hs}/heatshrink_decoder.c)
target_compile_options(heatshrink PRIVATE -w)
target_link_libraries(heatshrink PRIVATE third_party_heatshrink_encoder)

# --- nanopb runtime ----------------------------------------------------------------------------------------

# Debian ships the runtime only as a 64-bit library; its source package matches the installed generator.
vantrel_third_party_library(third_party_nanopb
    ${VANTREL_NANOPB_DIR}/pb_common.c ${VANTREL_NANOPB_DIR}/pb_encode.c ${VANTREL_NANOPB_DIR}/pb_decode.c)
target_include_directories(third_party_nanopb SYSTEM PUBLIC ${VANTREL_NANOPB_DIR})

# vantrel_nanopb_library(NAME DIR dir PROTOS file...): the records and field tables of the .proto files
# (paths relative to dir, each with its .options beside it), generated at build time by Debian's
# generator, as a library. Includes read "dir-relative/name.pb.h".
function(vantrel_nanopb_library name)
  cmake_parse_arguments(P "" "DIR" "PROTOS" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(_sources)
  set(_outputs)
  set(_inputs)
  foreach(_proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" _base ${_proto})
    list(APPEND _sources ${_out}/${_base}.pb.c)
    list(APPEND _outputs ${_out}/${_base}.pb.c ${_out}/${_base}.pb.h)
    list(APPEND _inputs ${P_DIR}/${_proto})
    if(EXISTS ${P_DIR}/${_base}.options)
      list(APPEND _inputs ${P_DIR}/${_base}.options)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${VANTREL_PYTHON3} ${VANTREL_NANOPB_GENERATOR} -q -I . -D ${_out} ${P_PROTOS}
    WORKING_DIRECTORY ${P_DIR}
    DEPENDS ${_inputs}
    COMMENT "Generating the nanopb records of ${name}"
    VERBATIM)
  vantrel_third_party_library(${name} ${_sources})
  target_include_directories(${name} SYSTEM PUBLIC ${_out})
  target_link_libraries(${name} PUBLIC third_party_nanopb)
endfunction()

# --- ThorVG (Lottie rendering) ------------------------------------------------------------------------------

# The packaged shared library as tools/bootstrap adapted it to this machine. It allocates from the host's
# C library and C++ runtime, not from the firmware heap (the heap's wrapping covers only the image's own
# objects). Without it the Lottie service is built without a renderer and refuses every source.
if(NOT DEFINED VANTREL_THORVG_DIR)
  # deps.cmake written by a bootstrap that predates ThorVG: take what the cache holds, if anything.
  file(GLOB _thorvg_ready "${_vantrel_deps}/src/thorvg-host-*/.ready")
  if(_thorvg_ready)
    list(GET _thorvg_ready -1 _thorvg_ready)
    get_filename_component(VANTREL_THORVG_DIR "${_thorvg_ready}" DIRECTORY)
  endif()
endif()
if(VANTREL_THORVG_DIR AND EXISTS "${VANTREL_THORVG_DIR}/lib/libthorvg-1.so.1")
  add_library(third_party_thorvg SHARED IMPORTED GLOBAL)
  set_target_properties(third_party_thorvg PROPERTIES
    IMPORTED_LOCATION "${VANTREL_THORVG_DIR}/lib/libthorvg-1.so.1"
    IMPORTED_SONAME libthorvg-1.so.1)
  target_include_directories(third_party_thorvg SYSTEM INTERFACE "${VANTREL_THORVG_DIR}/include/thorvg-1")
  set(VANTREL_HAVE_THORVG ON)
else()
  message(WARNING "ThorVG is not available (tools/bootstrap could not fetch or adapt libthorvg1 and "
                  "libthorvg-dev): the Lottie service is built without a renderer and reports every "
                  "Lottie source as not loadable.")
  set(VANTREL_HAVE_THORVG OFF)
endif()
