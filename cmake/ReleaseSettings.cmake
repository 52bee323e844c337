# Release settings: values that whoever builds a release chooses, as cache
# options, written into one generated header of the core library.
#   qen_release_settings(<target>) generates corvane/release_settings.hpp and
#   puts it on the target's public include path.

set(QEN_SERVER_ONION "" CACHE STRING
    "The built-in server's v3 onion address; empty for a build that stays offline")
set(QEN_LINK_PINS "" CACHE STRING
    "The server link's pinned keys as key_id:ek, one or two joined by a comma")

set(QEN_BRIDGE_SOURCE_URL "" CACHE STRING
    "Where the bridge program's source archive is offered, ending in /downloads/qen-pt-lyrebird-0.10.0-qen3-source.tar.gz")

set(QEN_BUILTIN_BRIDGES "" CACHE STRING
    "Built-in bridge lines, as a CMake list: seven obfs4 lines and one meek_lite line")

set(QEN_PINNING_API "" CACHE STRING "The pinning service's API address, where attachments are uploaded")
set(QEN_PINNING_GATEWAY "" CACHE STRING "The pinning service's gateway address, ending in /ipfs/")
set(QEN_PINNING_CA_BUNDLE "" CACHE STRING
    "A PEM file of the certificate authorities the pinning service is checked against; empty: the system's roots")
set(QEN_LINK_HOST "example" CACHE STRING
    "The web host of contact links: codes are written as https://<host>/c/add?...")

set(QEN_GROUP_LINK_HOST "example" CACHE STRING
    "The web host of meeting guest links: links are written as https://<host>/group/<token>#...")
set(QEN_MEDIA_HOST "example" CACHE STRING
    "The meeting media server's host: the engine hands the web view wss://<host>/sfu/")

set(QEN_UPDATE_KEYS "" CACHE STRING
    "The update keys: the Ed25519 key and the SLH-DSA-SHA2-128s key, 64 hex digits each, joined by a comma")
set(QEN_UPDATE_VERIFIER_DIGEST "" CACHE STRING
    "SHA-256 of the update verifier program shipped with the release, 64 hex digits")
set(QEN_DOWNLOAD_PAGE "" CACHE STRING "The address of the product's download page, named when an installer cannot start")
set(QEN_BUILD_ISSUE_TIME "" CACHE STRING
    "The build's issue time: ten decimal digits, seconds since the Unix epoch")

# A CMake list as one C++ string literal, its items ended by "\n".
function(qen_cxx_lines_literal out)
  set(literal "")
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    string(APPEND literal "\n    \"${item}\\n\"")
  endforeach()
  if(literal STREQUAL "")
    set(literal "\"\"")
  endif()
  set(${out} "${literal}" PARENT_SCOPE)
endfunction()

function(qen_release_settings target)
  qen_cxx_lines_literal(QEN_BUILTIN_BRIDGES_CXX ${QEN_BUILTIN_BRIDGES})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/release/include)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/release_settings.hpp.in ${dir}/corvane/release_settings.hpp @ONLY)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
