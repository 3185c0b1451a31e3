# Cross build of the programs for macOS from Linux, with the Zig toolchain of this folder
# (clang with LLVM's libc++ and Darwin's own C headers):
#
#   cmake -S . -B build-mac/arm64 -DCMAKE_TOOLCHAIN_FILE=macos/toolchain.cmake \
#         -DCORVANE_MAC_ARCH=arm64
#
# One architecture per build folder (arm64 or x86_64); macos/build makes both and joins
# them into universal binaries. The deployment target and the libraries' install names
# are those of macos/facts. The programs are built against a stub SDK in the build
# folder: libcurl's and zlib's portable headers from this machine, and text stubs (.tbd)
# of the system libraries and frameworks that macos/link-with-stubs writes from the
# export lists of the deployment target (exports/), libSystem's included.

include("${CMAKE_CURRENT_LIST_DIR}/facts.cmake")
set(CORVANE_MAC_ARCH "arm64" CACHE STRING "The Mac architecture to build for: arm64 or x86_64")
# try_compile projects read this file again; they need the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_MAC_ARCH CORVANE_MAC_SDK)

# Nothing built here can run here: no tests. The root certificates built in are this
# machine's bundle (Mozilla's set, as Debian's ca-certificates has it).
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
set(CORVANE_ROOT_CERTIFICATES "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the public root certificates built into the HTTP client")

set(CMAKE_SYSTEM_NAME Darwin)
if(CORVANE_MAC_ARCH STREQUAL "arm64" OR CORVANE_MAC_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR ${CORVANE_MAC_ARCH})
else()
  message(FATAL_ERROR "CORVANE_MAC_ARCH is arm64 or x86_64, not \"${CORVANE_MAC_ARCH}\"")
endif()

set(corvane_macos_dir "${CMAKE_CURRENT_LIST_DIR}")
if(NOT EXISTS "${CORVANE_MAC_ZIG}")
  message(FATAL_ERROR "The Zig toolchain is missing: run 'npm ci' in ${corvane_macos_dir}")
endif()
set(CMAKE_C_COMPILER "${corvane_macos_dir}/zig-cc")
set(CMAKE_CXX_COMPILER "${corvane_macos_dir}/zig-c++")
set(CMAKE_AR "${corvane_macos_dir}/zig-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${corvane_macos_dir}/zig-ranlib" CACHE FILEPATH "Archive indexer")
# CMake hands this to clang as --target=.
corvane_mac_zig_target(corvane_zig_target ${CORVANE_MAC_ARCH})
set(CMAKE_C_COMPILER_TARGET "${corvane_zig_target}")
set(CMAKE_CXX_COMPILER_TARGET "${corvane_zig_target}")
set(CMAKE_CXX_FLAGS_INIT "${CORVANE_MAC_CXX_FLAGS}")
# The same commit gives the same bytes in any folder: source paths are written relative
# to the checkout, and the link leaves out the debug map (the stabs that name each object
# file, and so the build folder and Zig's cache). Options, not flags of the cache, so
# that a build folder made before has them too.
get_filename_component(corvane_mac_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options("-ffile-prefix-map=${corvane_mac_source}/=")
add_link_options(-Wl,-S)

# The stub SDK: headers and library stubs that the Mac programs are built against.
if(NOT CORVANE_MAC_SDK)
  set(CORVANE_MAC_SDK "${CMAKE_BINARY_DIR}/macos-sdk")
endif()
set(corvane_frameworks "${CORVANE_MAC_SDK}/System/Library/Frameworks")
if(NOT CMAKE_IN_TRY_COMPILE)
  find_path(CORVANE_MAC_CURL_HEADERS curl/curl.h PATHS /usr/include /usr/include/x86_64-linux-gnu
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(CORVANE_MAC_ZLIB_HEADERS zlib.h PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CORVANE_MAC_CURL_HEADERS OR NOT CORVANE_MAC_ZLIB_HEADERS)
    message(FATAL_ERROR "The Mac build takes libcurl's and zlib's headers from this machine: "
                        "install libcurl4-openssl-dev and zlib1g-dev")
  endif()
  file(COPY "${CORVANE_MAC_CURL_HEADERS}/curl" DESTINATION "${CORVANE_MAC_SDK}/usr/include")
  file(COPY "${CORVANE_MAC_ZLIB_HEADERS}/zlib.h" "${CORVANE_MAC_ZLIB_HEADERS}/zconf.h"
       DESTINATION "${CORVANE_MAC_SDK}/usr/include")
  # The stubs, from the export lists; the lists' changes configure again.
  execute_process(COMMAND "${corvane_macos_dir}/link-with-stubs" --write "${CORVANE_MAC_SDK}"
                          "${CORVANE_MAC_ARCH}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not write the library stubs into ${CORVANE_MAC_SDK}")
  endif()
  file(GLOB corvane_mac_lists "${CORVANE_MAC_EXPORTS}/${CORVANE_MAC_ARCH}/*.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_mac_lists}
               "${corvane_macos_dir}/link-with-stubs")
endif()

set(CMAKE_FIND_ROOT_PATH "${CORVANE_MAC_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# "-framework AppKit" and "-lobjc" are looked up in the stub SDK, and the launcher makes
# it the link's system root, where Zig's linker finds libSystem.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${corvane_frameworks} -L${CORVANE_MAC_SDK}/usr/lib")
set(CMAKE_C_LINKER_LAUNCHER "${corvane_macos_dir}/link-with-stubs" "${CORVANE_MAC_SDK}")
set(CMAKE_CXX_LINKER_LAUNCHER "${corvane_macos_dir}/link-with-stubs" "${CORVANE_MAC_SDK}")
