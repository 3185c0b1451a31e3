# Makes a throwaway certificate authority and a server certificate for "localhost"
# (and "corvane.test", a name only the tests' proxies know) that it signed, for the TLS tests; the authority then stands in for the public
# roots in a test build of the HTTP client.
# Usage: cmake -DOPENSSL=<openssl> -DDIR=<output folder> -P make_test_pki.cmake
file(MAKE_DIRECTORY "${DIR}")
function(openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${DIR}"
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
  endif()
endfunction()
openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
        -keyout root.key -out root.pem -days 3650 -subj "/CN=Corvane Test Root"
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
openssl(req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
        -keyout server.key -out server.csr -subj "/CN=localhost")
file(WRITE "${DIR}/server.ext"
     "subjectAltName=DNS:localhost,DNS:corvane.test\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
openssl(x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial
        -out server.pem -days 3650 -extfile server.ext)
# A certificate for "localhost" from an issuer the client doesn't know.
openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
        -keyout other.key -out other.pem -days 3650 -subj "/CN=localhost"
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1")
