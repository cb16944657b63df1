# Writes one fenced code block of README.md to a file, so that the build
# compiles and the tests run what the README shows, as it shows it. The
# block stands between the lines "<!-- NAME: begin -->" and
# "<!-- NAME: end -->"; the fence lines ("```...") around it are left out.
# The output is rewritten only when it changes, so an edit elsewhere in the
# README rebuilds nothing.
#   cmake -DREADME=<README.md> -DNAME=<name> -DOUTPUT=<file> -P readme_block.cmake
foreach(var README NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "readme_block.cmake: -D${var}=... is missing")
  endif()
endforeach()

file(READ "${README}" text)
set(begin_marker "\n<!-- ${NAME}: begin -->\n")
set(end_marker "\n<!-- ${NAME}: end -->\n")
string(FIND "${text}" "${begin_marker}" begin)
string(FIND "${text}" "${end_marker}" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README} has no block between the lines "
                      "\"<!-- ${NAME}: begin -->\" and \"<!-- ${NAME}: end -->\"")
endif()
string(LENGTH "${begin_marker}" marker_length)
math(EXPR start "${begin} + ${marker_length}")
math(EXPR length "${end} + 1 - ${start}")
string(SUBSTRING "${text}" ${start} ${length} block)

# The block: an opening fence line, the code, a closing fence line.
string(FIND "${block}" "\n" first_newline)
string(SUBSTRING "${block}" 0 3 opening)
string(FIND "${block}" "\n```" closing REVERSE)
if(NOT opening STREQUAL "```" OR first_newline EQUAL -1 OR
   closing LESS first_newline)
  message(FATAL_ERROR "${README}: the block \"${NAME}\" is not one fenced "
                      "code block")
endif()
math(EXPR code_start "${first_newline} + 1")
math(EXPR code_length "${closing} + 1 - ${code_start}")
string(SUBSTRING "${block}" ${code_start} ${code_length} code)

file(WRITE "${OUTPUT}.new" "${code}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
