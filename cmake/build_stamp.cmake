# Stamps the build with the commit of its source: writes OUTPUT from
# TEMPLATE with @BUILD_COMMIT@ replaced by the hash of SOURCE_DIR's
# checked-out commit and @BUILD_COMMIT_TIME@ by that commit's time (the
# committer's, ISO 8601), both "unknown" when SOURCE_DIR is not the top of
# a git checkout or git cannot read it. The build runs it every time, so a
# new commit is picked up by the next build, not only by a new
# configuration; OUTPUT is rewritten only when its text changes, so a build
# of the same commit recompiles nothing.
#   cmake -DSOURCE_DIR=<dir> -DTEMPLATE=<file.in> -DOUTPUT=<file> -P build_stamp.cmake
foreach(var SOURCE_DIR TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_stamp.cmake: -D${var}=... is missing")
  endif()
endforeach()

set(BUILD_COMMIT unknown)
set(BUILD_COMMIT_TIME unknown)
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  # Only a checkout whose top is the source itself: a source unpacked
  # inside some other checkout is not that checkout's commit.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    RESULT_VARIABLE top_result OUTPUT_VARIABLE top ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(source_real "${SOURCE_DIR}" REALPATH)
  if(top_result EQUAL 0)
    get_filename_component(top_real "${top}" REALPATH)
  endif()
  if(top_result EQUAL 0 AND top_real STREQUAL source_real)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%H%x20%cI
      RESULT_VARIABLE log_result OUTPUT_VARIABLE commit ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(log_result EQUAL 0 AND commit MATCHES "^([0-9a-f]+) ([-+:0-9TZ]+)$")
      set(BUILD_COMMIT "${CMAKE_MATCH_1}")
      set(BUILD_COMMIT_TIME "${CMAKE_MATCH_2}")
    endif()
  endif()
endif()

# configure_file leaves an output whose text it would not change untouched.
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
