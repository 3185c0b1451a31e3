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

if(NOT BUILD_TESTING)
  return()
endif()
add_library(corvane_test_servers STATIC fake_endpoint.cc fake_proxy.cc)
target_include_directories(corvane_test_servers PUBLIC "${PROJECT_SOURCE_DIR}")
find_package(Threads REQUIRED)
target_link_libraries(corvane_test_servers PUBLIC Threads::Threads ZLIB::ZLIB)

add_executable(http_tests http_test.cc)
target_link_libraries(http_tests PRIVATE corvane_http corvane_test_servers GTest::gtest_main)
gtest_discover_tests(http_tests DISCOVERY_MODE PRE_TEST)

# A test build of the client whose only root is a throwaway authority made at build
# time, so the TLS tests can show a certificate it signed accepted and every other
# one refused. Needs the openssl command and library; without them these tests
# are left out.
find_program(CORVANE_OPENSSL openssl)
find_package(OpenSSL)
if(CORVANE_OPENSSL AND OPENSSL_FOUND)
  set(corvane_test_pki "${CMAKE_CURRENT_BINARY_DIR}/test_pki")
  add_custom_command(
    OUTPUT "${corvane_test_pki}/root.pem" "${corvane_test_pki}/server.pem"
           "${corvane_test_pki}/server.key" "${corvane_test_pki}/other.pem"
           "${corvane_test_pki}/other.key"
    COMMAND "${CMAKE_COMMAND}" "-DOPENSSL=${CORVANE_OPENSSL}" "-DDIR=${corvane_test_pki}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/make_test_pki.cmake"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/make_test_pki.cmake"
    COMMENT "Making the TLS tests' certificate authority"
    VERBATIM)
  set(corvane_test_roots_cc "${CMAKE_CURRENT_BINARY_DIR}/http_test_roots.cc")
  add_custom_command(
    OUTPUT "${corvane_test_roots_cc}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${corvane_test_pki}/root.pem"
            "-DOUTPUT=${corvane_test_roots_cc}" -P "${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake"
    DEPENDS "${corvane_test_pki}/root.pem" "${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake"
    VERBATIM)
  add_library(corvane_http_test_roots STATIC http.cc "${corvane_test_roots_cc}")
  target_include_directories(corvane_http_test_roots PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(corvane_http_test_roots PRIVATE "CORVANE_VERSION=\"${PROJECT_VERSION}\"")
  target_link_libraries(corvane_http_test_roots PUBLIC CURL::libcurl ZLIB::ZLIB)

  add_executable(http_tls_tests http_tls_test.cc)
  target_link_libraries(http_tls_tests PRIVATE corvane_http_test_roots corvane_test_servers
                                               OpenSSL::SSL GTest::gtest_main)
  target_compile_definitions(http_tls_tests PRIVATE "CORVANE_TEST_PKI=\"${corvane_test_pki}\"")
  gtest_discover_tests(http_tls_tests DISCOVERY_MODE PRE_TEST)
else()
  message(STATUS "TLS tests of the HTTP client left out: they need the openssl command and libssl-dev")
endif()
