# The Mac build's facts (macos/facts) as CMake variables: CORVANE_MAC_<NAME> for each
# NAME=value line. Read by the project, the Mac toolchain and the try_compile projects.
set(corvane_mac_facts "${CMAKE_CURRENT_LIST_DIR}/facts")
file(STRINGS "${corvane_mac_facts}" corvane_mac_lines REGEX "^[A-Z_0-9]+=")
foreach(line IN LISTS corvane_mac_lines)
  string(REGEX MATCH "^([A-Z_0-9]+)=(.*)$" _ "${line}")
  set(CORVANE_MAC_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${corvane_mac_facts}")
set(CORVANE_MAC_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/exports/${CORVANE_MAC_DEPLOYMENT_TARGET}")
set(CORVANE_MAC_ZIG "${CMAKE_CURRENT_LIST_DIR}/${CORVANE_MAC_ZIG}")

# Zig's name of the Mac target of an architecture (arm64 or x86_64), which carries the
# deployment target.
function(corvane_mac_zig_target out arch)
  if(arch STREQUAL "arm64")
    set(${out} "aarch64-macos.${CORVANE_MAC_DEPLOYMENT_TARGET}" PARENT_SCOPE)
  else()
    set(${out} "${arch}-macos.${CORVANE_MAC_DEPLOYMENT_TARGET}" PARENT_SCOPE)
  endif()
endfunction()
# Zig turns off the availability markings of libc++'s headers, since it links a libc++ of
# its own; turned back on, whatever Apple's libc++ of that release lacks is refused.
set(CORVANE_MAC_CXX_FLAGS "-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")
