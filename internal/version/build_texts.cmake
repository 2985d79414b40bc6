# Writes the gateway program's build texts (cmake -P, run on every build):
#   SOURCE_DIR  the checkout, asked for its HEAD commit and its commit time
#   OUTPUT      the source to write; rewritten only when its text changes, so
#               the program is relinked only after a new commit
#   RELEASE     ON: a release build; OFF: no texts, a development build
#   VERSION, TIMESTAMP, COMMIT_HASH  overrides (empty: version v0.1.0, the
#               commit time or $SOURCE_DATE_EPOCH, git's HEAD)
# Without git, or outside a checkout, the commit hash stays empty, which the
# program reads as a development build.
set(BUILD_VERSION "")
set(BUILD_TIMESTAMP "")
set(BUILD_COMMIT_HASH "")
set(BUILD_RELEASE "")
if(RELEASE)
  set(BUILD_VERSION "${VERSION}")
  if(BUILD_VERSION STREQUAL "")
    set(BUILD_VERSION "v0.1.0")
  endif()
  set(BUILD_COMMIT_HASH "${COMMIT_HASH}")
  if(BUILD_COMMIT_HASH STREQUAL "")
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                    OUTPUT_VARIABLE BUILD_COMMIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(BUILD_COMMIT_HASH "")
    endif()
  endif()
  set(BUILD_TIMESTAMP "${TIMESTAMP}")
  if(BUILD_TIMESTAMP STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
    set(BUILD_TIMESTAMP "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(BUILD_TIMESTAMP STREQUAL "" AND NOT BUILD_COMMIT_HASH STREQUAL "")
    execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct ${BUILD_COMMIT_HASH}
                    OUTPUT_VARIABLE BUILD_TIMESTAMP OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(BUILD_TIMESTAMP "")
    endif()
  endif()
  if(BUILD_TIMESTAMP STREQUAL "")
    string(TIMESTAMP BUILD_TIMESTAMP "%s" UTC)
  endif()
  set(BUILD_RELEASE "true")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_texts.cc.in" "${OUTPUT}.new" @ONLY)
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
