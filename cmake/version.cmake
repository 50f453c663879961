# Writes build_version.cpp with the short git revision (or "dev"), rewriting it only when it changes.
set(version "${OVERRIDE}")
if(version STREQUAL "")
  execute_process(COMMAND git -C "${SRC}" rev-parse --short HEAD
    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR version STREQUAL "")
    set(version "dev")
  endif()
endif()
set(content "// Generated at build time.\n#include \"version.hpp\"\n\nnamespace qz {\nconst char* const buildVersion = \"${version}\";\nconst char* const defaultServer = \"${SERVER}\";\n}  // namespace qz\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
