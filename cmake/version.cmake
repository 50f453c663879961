# Writes build_version.cpp with the short git revision (or "dev"), and, given RC_OUT, the
# version header of the Windows resources; each is rewritten only when it changes.
execute_process(COMMAND git -C "${SRC}" rev-parse --short HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  set(commit "")
endif()
set(version "${OVERRIDE}")
if(version STREQUAL "")
  set(version "${commit}")
  if(version STREQUAL "")
    set(version "dev")
  endif()
endif()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

write_if_changed("${OUT}" "// Generated at build time.\n#include \"version.hpp\"\n\nnamespace qz {\nconst char* const buildVersion = \"${version}\";\nconst char* const defaultServer = \"${SERVER}\";\n}  // namespace qz\n")

if(NOT RC_OUT)
  return()
endif()
# Windows wants four numbers of 16 bits. A release named by numbers (1.4 or v1.4.2) gives
# them; one named by its revision gives the commit's time (UTC: year, month and day, hour and
# minute), which grows from release to release and is the same for every build of the commit;
# a build outside a checkout is 0.0.0.0.
set(parts 0 0 0 0)
if(version MATCHES "^v?([0-9]+)\\.([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?([-+].*)?$")
  set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_4}" "${CMAKE_MATCH_6}")
elseif(NOT commit STREQUAL "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          git -C "${SRC}" log -1 --format=%cd --date=format-local:%Y-%m%d-%H%M
    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(stamp MATCHES "^([0-9]+)-([0-9]+)-([0-9]+)$")
    set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" 0)
  endif()
endif()
set(numbers "")
foreach(p IN LISTS parts)
  if(p STREQUAL "")
    set(p 0)
  endif()
  math(EXPR n "${p} + 0")  # drops leading zeros
  if(n GREATER 65535)
    set(n 65535)
  endif()
  list(APPEND numbers ${n})
endforeach()
list(JOIN numbers "," numeric)
list(JOIN numbers "." dotted)
set(product "${version}")
if(NOT commit STREQUAL "" AND NOT version STREQUAL commit)
  set(product "${version} (${commit})")
endif()
set(flags 0)
if(version STREQUAL "dev")
  set(flags VS_FF_PRERELEASE)
endif()
write_if_changed("${RC_OUT}" "// Generated at build time.\n#define QZ_VERSION_NUMERIC ${numeric}\n#define QZ_VERSION_DOTTED \"${dotted}\"\n#define QZ_PRODUCT_VERSION \"${product}\"\n#define QZ_VERSION_FLAGS ${flags}\n")
