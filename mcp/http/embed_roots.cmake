# Turns a PEM bundle of root certificates into a C++ source file, so the HTTP client
# carries its trust anchors in the binary and never reads the system's store.
# Usage: cmake -DINPUT=<bundle.pem> -DOUTPUT=<roots.cc> -P embed_roots.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "root certificate bundle not found: ${INPUT} (set CORVANE_ROOT_CERTIFICATES)")
endif()
file(READ "${INPUT}" pem)
if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "no PEM certificate in ${INPUT}")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the root certificate bundle at build time; do not edit.
#include <cstddef>

namespace mcp::http::roots {
extern const unsigned char PEM[] = {
${bytes}
};
extern const std::size_t PEM_SIZE = ${size};
}  // namespace mcp::http::roots
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
