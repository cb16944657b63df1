# Runs the protocol compiler and passes on what it prints, except its
# "Import <file> is unused." warnings for the imports a schema keeps on
# purpose (its declared imports, though no field uses them).
#   cmake -DUNUSED_IMPORTS=<a.proto;b.proto> -P run_protoc.cmake -- <protoc> <args>...
set(command)
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_protoc.cmake: no command after --")
endif()

execute_process(COMMAND ${command}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(output)
  message(NOTICE "${output}")
endif()
string(REPLACE "\n" ";" lines "${errors}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  set(expected FALSE)
  foreach(import IN LISTS UNUSED_IMPORTS)
    string(FIND "${line}" "warning: Import ${import} is unused." at)
    if(NOT at EQUAL -1)
      set(expected TRUE)
    endif()
  endforeach()
  if(NOT expected)
    message(NOTICE "${line}")
  endif()
endforeach()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc failed (${result})")
endif()
