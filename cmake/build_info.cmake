# The build constants. A development build carries none (build id "dev", channel from the
# fallback); the packaging build bakes the id and channel once, here, at configure time.
# The running program never reads CORVALEN_BUILD_CHANNEL: only this step does.
set(BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_constants.cpp)
if(CORVALEN_PACKAGED)
  string(TIMESTAMP _stamp "%Y%m%d-%H%M%S" UTC)
  execute_process(COMMAND git rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(TOLOWER "${_rev}" _rev)
  # Exactly seven hex digits: "--short" may give more when a prefix is ambiguous.
  if(_rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 7 _rev)
  else()
    set(_rev "0000000")
  endif()
  if(DEFINED ENV{CORVALEN_BUILD_CHANNEL})
    set(_channel "$ENV{CORVALEN_BUILD_CHANNEL}")
  else()
    set(_channel "stable")
  endif()
  string(STRIP "${_channel}" _channel_check)
  string(TOLOWER "${_channel_check}" _channel_check)
  if(NOT _channel_check MATCHES "^(stable|preview)$")
    message(WARNING "CORVALEN_BUILD_CHANNEL='${_channel}' names no channel; the program will run as stable")
  endif()
  # The baked text becomes a C string literal: keep quotes and backslashes from breaking it.
  string(REPLACE "\\" "\\\\" _channel "${_channel}")
  string(REPLACE "\"" "\\\"" _channel "${_channel}")
  set(BUILD_CONSTANTS_PRESENT "true")
  set(BUILD_ID_VALUE "${PROJECT_VERSION}-${_stamp}-${_rev}")
  set(BUILD_CHANNEL_VALUE "${_channel}")
else()
  set(BUILD_CONSTANTS_PRESENT "false")
  set(BUILD_ID_VALUE "")
  set(BUILD_CHANNEL_VALUE "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_constants.cpp.in ${BUILD_INFO_SOURCE} @ONLY)
