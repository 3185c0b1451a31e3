# The HTTP client on libcurl, its embedded root certificates, the loopback test
# servers and the client's tests.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

# Debian's ca-certificates bundle (Mozilla's set) by default; macOS carries a PEM
# bundle of its own.
if(APPLE)
  set(corvane_default_roots "/etc/ssl/cert.pem")
else()
  set(corvane_default_roots "/etc/ssl/certs/ca-certificates.crt")
endif()
set(CORVANE_ROOT_CERTIFICATES "${corvane_default_roots}" CACHE FILEPATH
    "PEM bundle of the public root certificates built into the HTTP client")
if(NOT EXISTS "${CORVANE_ROOT_CERTIFICATES}")
  message(FATAL_ERROR "No root certificate bundle at ${CORVANE_ROOT_CERTIFICATES}: install "
                      "ca-certificates or pass -DCORVANE_ROOT_CERTIFICATES=<PEM bundle>")
endif()

set(corvane_http_roots_cc "${CMAKE_CURRENT_BINARY_DIR}/http_roots.cc")
add_custom_command(
  OUTPUT "${corvane_http_roots_cc}"
  COMMAND "${CMAKE_COMMAND}" "-DINPUT=${CORVANE_ROOT_CERTIFICATES}"
          "-DOUTPUT=${corvane_http_roots_cc}" -P "${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake"
  DEPENDS "${CORVANE_ROOT_CERTIFICATES}" "${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake"
  COMMENT "Embedding root certificates from ${CORVANE_ROOT_CERTIFICATES}"
  VERBATIM)

add_library(corvane_http STATIC http.cc "${corvane_http_roots_cc}")
target_include_directories(corvane_http PUBLIC "${PROJECT_SOURCE_DIR}")
target_compile_definitions(corvane_http PRIVATE "CORVANE_VERSION=\"${PROJECT_VERSION}\"")
target_link_libraries(corvane_http PUBLIC CURL::libcurl ZLIB::ZLIB)

add_library(corvane_test_servers STATIC fake_endpoint.cc fake_proxy.cc)
target_include_directories(corvane_test_servers PUBLIC "${PROJECT_SOURCE_DIR}")
find_package(Threads REQUIRED)
target_link_libraries(corvane_test_servers PUBLIC Threads::Threads ZLIB::ZLIB)

add_executable(http_tests http_test.cc)
target_link_libraries(http_tests PRIVATE corvane_http corvane_test_servers GTest::gtest_main)
gtest_discover_tests(http_tests DISCOVERY_MODE PRE_TEST)
