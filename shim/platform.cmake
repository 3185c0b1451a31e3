# The Objective-C platform layer and the corvane-shim executable: over AppKit and
# Foundation on macOS, over Debian's GNUstep on Linux. The layer reaches the frameworks only
# through the runtime's objc_getClass, so the linker sees no symbol of theirs in use: on
# Linux they stay linked with --no-as-needed, or every class lookup would come back nil.

set(CORVANE_SHIM_SYSTEM_LIBS "")
if(APPLE)
  set(CORVANE_SHIM_SYSTEM_LIBS "-framework AppKit" "-framework Foundation" objc)
else()
  find_library(CORVANE_GNUSTEP_GUI NAMES libgnustep-gui.so.0.29 gnustep-gui)
  find_library(CORVANE_GNUSTEP_BASE NAMES libgnustep-base.so.1.28 gnustep-base)
  find_library(CORVANE_OBJC NAMES libobjc.so.4 objc)
  if(CORVANE_GNUSTEP_GUI AND CORVANE_GNUSTEP_BASE AND CORVANE_OBJC)
    set(CORVANE_SHIM_SYSTEM_LIBS "-Wl,--push-state,--no-as-needed" ${CORVANE_GNUSTEP_GUI}
        ${CORVANE_GNUSTEP_BASE} ${CORVANE_OBJC} "-Wl,--pop-state")
  else()
    message(STATUS "GNUstep not found (install gnustep-back0.29): corvane-shim is not built")
  endif()
endif()

if(CORVANE_SHIM_SYSTEM_LIBS AND TARGET corvane_shim_logic AND COMMAND corvane_shim_settings)
  add_library(corvane_shim_objc OBJECT platform_objc.cc)
  target_link_libraries(corvane_shim_objc PUBLIC corvane_shim_logic ${CORVANE_SHIM_SYSTEM_LIBS})

  add_executable(corvane-shim main.cc)
  target_link_libraries(corvane-shim PRIVATE corvane_shim_objc)
  corvane_shim_settings(corvane-shim "${CORVANE_BUNDLE_ID}" "${CORVANE_OPENER}")

  if(BUILD_TESTING)
    # The layer's parts that need no window server, on the real runtime.
    add_executable(shim_objc_tests platform_objc_test.cc)
    target_link_libraries(shim_objc_tests PRIVATE corvane_shim_objc GTest::gtest_main)
    corvane_shim_settings(shim_objc_tests "org.corvane.test-browser" "/opt/corvane-test/bin/open")
    gtest_discover_tests(shim_objc_tests DISCOVERY_MODE PRE_TEST)

    if(NOT APPLE)
      include(e2e/e2e.cmake)
    endif()
  endif()
endif()

# The macOS path of the layer cannot be built here; clang checks that it compiles for
# Apple's runtime (x86-64 and arm64), with this machine's C++ library standing in for
# Apple's SDK.
find_program(CORVANE_CLANGXX NAMES clang++-14 clang++)
if(BUILD_TESTING AND CORVANE_CLANGXX AND NOT APPLE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(apple_check_dir ${CMAKE_CURRENT_BINARY_DIR}/apple-check)
  # glibc's x86-64 headers pick their word size from __x86_64__, which arm64 lacks.
  file(WRITE ${apple_check_dir}/bits/wordsize.h
       "#define __WORDSIZE 64\n#define __WORDSIZE_TIME64_COMPAT32 1\n#define __SYSCALL_WORDSIZE 64\n")
  file(WRITE ${apple_check_dir}/gnu/stubs-32.h "")
  # libstdc++'s headers and the multiarch C headers, as g++ finds them.
  set(libstdcxx_dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  list(FILTER libstdcxx_dirs INCLUDE REGEX "/c\\+\\+/|-linux-gnu$")
  foreach(target x86_64-apple-macos11 arm64-apple-macos11)
    set(flags -target ${target} -fsyntax-only -std=c++20 -Wall -Wextra -Werror -nostdinc++
              -isystem ${apple_check_dir})
    foreach(dir ${libstdcxx_dirs})
      list(APPEND flags -isystem ${dir})
    endforeach()
    list(APPEND flags -D_GNU_SOURCE -U__nonnull "-D__nonnull(x)=" -I${PROJECT_SOURCE_DIR})
    add_test(NAME ShimObjcApple.${target}
             COMMAND ${CORVANE_CLANGXX} ${flags} ${CMAKE_CURRENT_SOURCE_DIR}/platform_objc.cc)
  endforeach()
endif()
