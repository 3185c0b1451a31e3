# End-to-end tests of corvane-shim under GNUstep (label e2e): a test build of the shim
# whose opener only records its arguments, a stand-in browser on the same runtime layer,
# and the GoogleTest harness that runs them under Xvfb with a gdnc of its own.

find_program(CORVANE_XVFB Xvfb)
find_program(CORVANE_GDNC gdnc)
find_file(CORVANE_GNUSTEP_CONF GNUstep.conf PATHS /etc/GNUstep NO_DEFAULT_PATH)
set(e2e_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e)
set(e2e_opener ${e2e_dir}/shim_e2e_opener)
set(e2e_bundle_id "org.corvane.e2e-browser")

if(NOT CORVANE_XVFB OR NOT CORVANE_GDNC OR NOT CORVANE_GNUSTEP_CONF)
  message(STATUS "Xvfb, gdnc or GNUstep.conf missing (install gnustep-back0.29 xvfb): "
                 "no shim end-to-end tests")
elseif(NOT e2e_opener MATCHES "^/[A-Za-z0-9._/+-]*$")
  message(STATUS "the build folder's path cannot be an opener setting: no shim end-to-end tests")
else()
  # The opener is a build-time setting, so the test build has one of its own.
  add_executable(shim_e2e_opener e2e/opener.cc)
  set_target_properties(shim_e2e_opener PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${e2e_dir})

  add_executable(corvane-shim-e2e main.cc)
  target_link_libraries(corvane-shim-e2e PRIVATE corvane_shim_objc)
  corvane_shim_settings(corvane-shim-e2e "${e2e_bundle_id}" "${e2e_opener}")
  add_dependencies(corvane-shim-e2e shim_e2e_opener)

  add_executable(shim_e2e_peer e2e/peer.cc)
  target_include_directories(shim_e2e_peer PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(shim_e2e_peer PRIVATE ${CORVANE_SHIM_SYSTEM_LIBS})

  add_executable(shim_e2e_tests e2e/e2e_test.cc)
  target_link_libraries(shim_e2e_tests PRIVATE GTest::gtest_main)
  target_compile_definitions(shim_e2e_tests PRIVATE
    E2E_SHIM="$<TARGET_FILE:corvane-shim-e2e>" E2E_PEER="$<TARGET_FILE:shim_e2e_peer>"
    E2E_BUNDLE_ID="${e2e_bundle_id}" E2E_XVFB="${CORVANE_XVFB}" E2E_GDNC="${CORVANE_GDNC}"
    E2E_GNUSTEP_CONF="${CORVANE_GNUSTEP_CONF}")
  add_dependencies(shim_e2e_tests corvane-shim-e2e shim_e2e_peer)
  gtest_discover_tests(shim_e2e_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS e2e TIMEOUT 120)
endif()
