# Helpers that give every source folder the same shape: one library target
# per folder (named after its path, e.g. open_util/base -> open_util_base),
# its tests beside it, its benchmarks as separate targets.

set(TALVENOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${TALVENOR_GENERATED_DIR})

# The protocol-compiler plugin that writes this system's asynchronous gRPC
# clients (built in util/net/grpclib/codegen).
set(TALVENOR_CLIENT_PLUGIN util_net_grpclib_codegen_plugin)

# Target-name prefix of the current folder: its path with '/' -> '_'.
function(_talvenor_folder_prefix out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

# Generates C++ for the given .proto files of the current folder into the
# build tree. Imports resolve from the source root, so a schema includes
# others as "folder/name.proto" and code includes "folder/name.pb.h".
# With GRPC set, the gRPC service stubs (.grpc.pb.*) and this system's
# asynchronous clients of the services (_client.talvenor.pb.*) are generated
# too. Protoc's warning about an unused import is not printed for the
# imports listed in the variable TALVENOR_UNUSED_IMPORTS.
function(_talvenor_generate_protos out_srcs grpc)
  set(srcs)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${TALVENOR_GENERATED_DIR}/${base}.pb.cc
             ${TALVENOR_GENERATED_DIR}/${base}.pb.h)
    set(args --cpp_out=${TALVENOR_GENERATED_DIR})
    set(plugin_dep)
    if(grpc)
      list(APPEND outs ${TALVENOR_GENERATED_DIR}/${base}.grpc.pb.cc
                       ${TALVENOR_GENERATED_DIR}/${base}.grpc.pb.h)
      list(APPEND outs ${TALVENOR_GENERATED_DIR}/${base}_client.talvenor.pb.cc
                       ${TALVENOR_GENERATED_DIR}/${base}_client.talvenor.pb.h)
      list(APPEND args --grpc_out=${TALVENOR_GENERATED_DIR}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
           --talvenor_client_out=${TALVENOR_GENERATED_DIR}
           --plugin=protoc-gen-talvenor_client=$<TARGET_FILE:${TALVENOR_CLIENT_PLUGIN}>)
      set(plugin_dep gRPC::grpc_cpp_plugin ${TALVENOR_CLIENT_PLUGIN})
    endif()
    set(launcher)
    if(TALVENOR_UNUSED_IMPORTS)
      string(REPLACE ";" "\\;" imports "${TALVENOR_UNUSED_IMPORTS}")
      set(launcher ${CMAKE_COMMAND} "-DUNUSED_IMPORTS=${imports}"
          -P ${CMAKE_SOURCE_DIR}/cmake/run_protoc.cmake --)
      list(APPEND plugin_dep ${CMAKE_SOURCE_DIR}/cmake/run_protoc.cmake)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${launcher} $<TARGET_FILE:protobuf::protoc> ${args}
              -I ${CMAKE_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc ${plugin_dep}
      COMMENT "Generating C++ from ${rel}"
      VERBATIM)
    list(FILTER outs INCLUDE REGEX "\\.cc$")
    list(APPEND srcs ${outs})
  endforeach()
  set(${out_srcs} ${srcs} PARENT_SCOPE)
endfunction()

# talvenor_library(<name> [SRCS ...] [PROTOS ...] [GRPC_PROTOS ...]
#                  [UNUSED_IMPORTS ...] [DEPS ...] [COMPILE_OPTIONS ...])
# The folder's library. <name> is normally the folder prefix.
# UNUSED_IMPORTS names schema files that the folder's schemas import without
# using them (kept on purpose), so protoc's warning about them is expected.
# The target's properties TALVENOR_PROTOS (its schema files, absolute
# paths) and TALVENOR_UNUSED_IMPORTS keep both lists for the shared
# library's list of the names it registers.
function(talvenor_library name)
  cmake_parse_arguments(A "" ""
    "SRCS;PROTOS;GRPC_PROTOS;UNUSED_IMPORTS;DEPS;COMPILE_OPTIONS" ${ARGN})
  set(TALVENOR_UNUSED_IMPORTS ${A_UNUSED_IMPORTS})
  _talvenor_generate_protos(proto_srcs FALSE ${A_PROTOS})
  _talvenor_generate_protos(grpc_srcs TRUE ${A_GRPC_PROTOS})
  add_library(${name} STATIC ${A_SRCS} ${proto_srcs} ${grpc_srcs})
  set(protos)
  foreach(proto ${A_PROTOS} ${A_GRPC_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND protos ${abs})
  endforeach()
  set_property(TARGET ${name} PROPERTY TALVENOR_PROTOS ${protos})
  set_property(TARGET ${name} PROPERTY TALVENOR_UNUSED_IMPORTS
    ${A_UNUSED_IMPORTS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${TALVENOR_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(proto_srcs OR grpc_srcs)
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
    # Code of the standard generators is not ours to keep warning-free;
    # the clients of our own generator are.
    set(foreign_srcs ${proto_srcs} ${grpc_srcs})
    list(FILTER foreign_srcs EXCLUDE REGEX "_client\\.talvenor\\.pb\\.cc$")
    set_source_files_properties(${foreign_srcs} PROPERTIES COMPILE_OPTIONS "-w")
  endif()
  if(grpc_srcs)
    # The generated clients run on GRpcClient.
    target_link_libraries(${name} PUBLIC gRPC::grpc++ util_net_grpclib)
  endif()
  if(A_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_COMPILE_OPTIONS})
  endif()
endfunction()

# The executable <folder prefix>_<name> from <name>.cc (or SRCS), linked
# with DEPS; its target name is returned in <out>. Shared by tests and
# benchmarks.
function(_talvenor_executable out name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT A_SRCS)
    set(A_SRCS ${name}.cc)
  endif()
  _talvenor_folder_prefix(prefix)
  set(target ${prefix}_${name})
  add_executable(${target} ${A_SRCS})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set(${out} ${target} PARENT_SCOPE)
endfunction()

set(TALVENOR_TEST_TIMEOUT 300 CACHE STRING "Per-test timeout in seconds")

# The sanitizer's options for every test process (and the processes a test
# starts, which inherit them): halt on the first report, and the
# suppressions of races inside uninstrumented libraries. The leak checker
# does not intercept __tls_get_addr: with this glibc its guess of a
# dynamically loaded library's TLS block (a header it expects before blocks
# at 16 bytes past a page) reads garbage whenever the block happens to lie
# there, and its tracer then crashes at exit. The blocks are heap blocks
# reachable from the thread's own TLS, so leaks are still found.
# ThreadSanitizer keeps the address of every race it has met, the
# suppressed ones too, and searches that list one by one at each new race:
# a reply of thousands of entries, whose messages gRPC's threads hand over
# unseen (suppressed in tsan.supp), then takes minutes, not seconds. With
# halt_on_error the first race not suppressed ends the test anyway, so the
# list is not kept.
set(TALVENOR_TEST_ENVIRONMENT "")
if(SANITIZE STREQUAL "thread")
  set(TALVENOR_TEST_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppress_equal_addresses=0 suppressions=${CMAKE_SOURCE_DIR}/tsan.supp")
elseif(SANITIZE STREQUAL "address")
  set(TALVENOR_TEST_ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1 abort_on_error=1 intercept_tls_get_addr=0")
elseif(TALVENOR_FUZZ)
  set(TALVENOR_TEST_ENVIRONMENT "ASAN_OPTIONS=intercept_tls_get_addr=0")
endif()

# talvenor_test(<name> [SRCS ...] [DEPS ...])
# A gtest binary from <name>.cc (or SRCS), registered with CTest test by test.
# The target is prefixed with the folder so names stay unique.
function(talvenor_test name)
  _talvenor_executable(target ${name} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main)
  # A parameterised test is named by its suite's name generator alone: the
  # printed parameter ("# GetParam() = ...") can be raw bytes that differ
  # between builds.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${TALVENOR_TEST_TIMEOUT}
               ENVIRONMENT "${TALVENOR_TEST_ENVIRONMENT}")
endfunction()

# talvenor_benchmark(<name> [SRCS ...] [DEPS ...])
# A Google Benchmark binary from <name>.cc; built by default, never run by
# the test command.
function(talvenor_benchmark name)
  _talvenor_executable(target ${name} ${ARGN})
  target_link_libraries(${target} PRIVATE benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY TALVENOR_BENCHMARKS ${target})
endfunction()

# Fuzz targets. In the normal build each one links the replay main
# (testing/fuzz) and its test runs every input of its corpus once, so the
# corpora are checked by every build without libFuzzer. With TALVENOR_FUZZ
# (clang; the top-level file then instruments the whole tree for coverage,
# ASan and UBSan) each one links libFuzzer instead; scripts/fuzz.sh builds
# them all through the target `fuzz_targets` and runs them.
add_custom_target(fuzz_targets)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")

# talvenor_fuzz_target(<name> [SRCS ...] [DEPS ...])
# A fuzz target from <name>.cc (or SRCS) defining LLVMFuzzerTestOneInput,
# with its seed corpus in <name>_corpus/ beside it. Its test is named
# Fuzz.<target>.Corpus.
function(talvenor_fuzz_target name)
  _talvenor_executable(target ${name} ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${name}_corpus)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${target}: no corpus folder ${corpus}")
  endif()
  if(TALVENOR_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    # -runs=0: every corpus input once, then stop.
    set(replay_args -runs=0)
  else()
    target_link_libraries(${target} PRIVATE testing_fuzz_replay_main)
    set(replay_args)
  endif()
  add_dependencies(fuzz_targets ${target})
  add_test(NAME Fuzz.${target}.Corpus
    COMMAND ${target} ${replay_args} ${corpus})
  set_tests_properties(Fuzz.${target}.Corpus PROPERTIES
    TIMEOUT ${TALVENOR_TEST_TIMEOUT}
    ENVIRONMENT "${TALVENOR_TEST_ENVIRONMENT}")
  # scripts/fuzz.sh reads target, binary and corpus from this list.
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
    "${target} ${CMAKE_CURRENT_BINARY_DIR}/${target} ${corpus}\n")
endfunction()
