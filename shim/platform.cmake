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
