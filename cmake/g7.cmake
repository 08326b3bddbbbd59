# Project-wide compile settings and the helpers every directory uses.

# Assertions stay on in every build type: the platform's verifier and the drivers'
# own ASSERTs are part of how we test.
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

# Pool tags are four-letter character literals (multi-character constants).
add_compile_options(-Wall -Wextra -Werror -Wno-multichar -fno-strict-aliasing)

# The AddressSanitizer build can carry libFuzzer's coverage, so that the fuzz targets
# build in the same tree as the tests (scripts/fuzz.sh): no fourth build of the
# platform and the drivers. It is optimised (-O1, as the asan preset has it): unoptimised
# code under AddressSanitizer runs the tests three to five times slower, more than the
# coverage costs. The test programs go without it (G7_TEST_COMPILE_OPTIONS); the fuzz
# targets' own files and the test peers, which two of them fuzz, keep it
# (G7_FUZZ_COMPILE_OPTIONS).
option(G7_FUZZ_COVERAGE "In the address build: libFuzzer's coverage in the code under test, the fuzz targets as libFuzzer programs" OFF)
if(G7_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(G7_FUZZ_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(G7_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(G7_SANITIZE STREQUAL "fuzzer")
  # The fuzz preset (clang): AddressSanitizer and UBSan as in 'address', and libFuzzer's
  # coverage in every file; the fuzz targets link libFuzzer itself (tests/fuzz).
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT G7_SANITIZE STREQUAL "none" AND NOT G7_SANITIZE STREQUAL "OFF")
  message(FATAL_ERROR "G7_SANITIZE must be none, address, thread or fuzzer (got '${G7_SANITIZE}')")
endif()

# A compiler cache, keyed on paths inside the tree: another clone of the same
# sources (CI's, a second worktree) hits what an earlier build cached. Build-folder
# paths reach only the few files that read them (see platform/ and tests/).
option(G7_CCACHE "Compile through ccache when it is installed" ON)
find_program(G7_CCACHE_PROGRAM ccache)
if(G7_CCACHE AND G7_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The test programs' precompiled header (G7_TEST_PCH below): ccache cannot see which
  # macros a file reads from it, nor whether it uses __TIME__; the header a build has
  # just written is newer than the compiles that read it; and ccache hashes the
  # header's checksum file (.sum) instead of the header, whose bytes hold the clone's
  # paths.
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_PCH_EXTSUM=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${G7_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Test labels: one per area, plus 'external' for tests that run a tool written by
# others (tshark, tgt, sg3_utils, OpenSSL), so the fast set can run alone with -LE external.
set(G7_TEST_LABELS platform nic rdma iwarp uverbs virt ctl rdmaep iscsi iser nvmf e2e scenario external)
# A build whose phase leaves the external tests out (ThreadSanitizer's: the tools run
# outside our processes, and AddressSanitizer's phase runs them) need not compile them:
# their programs are defined but built only on request, and register no test.
option(G7_EXTERNAL_TESTS "Build and register the tests labelled 'external'" ON)

# Test code is compiled for the compiler's time, not the program's: the code under
# test (platform, drivers) keeps the build type's optimisation and full debug
# information, while test files, which mostly parse headers and drive machines,
# build without optimisation and with line tables only (enough for the
# sanitizers' stack traces and for gdb's breakpoints by line).
set(G7_TEST_COMPILE_OPTIONS -O0 -g1)
set(G7_FUZZ_COMPILE_OPTIONS ${G7_TEST_COMPILE_OPTIONS})
if(G7_SANITIZE STREQUAL "address" AND G7_FUZZ_COVERAGE)
  list(APPEND G7_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# What almost every test file includes (GoogleTest, the standard headers, the platform's
# machine and its checks) is parsed once per build, into a precompiled header, instead
# of once per file: a test file spends about a third of its compile time there. Under
# clang only (the sanitizer builds, which compile every test program). The header
# reaches each test file as a plain `-include`, a path ccache rewrites under its base
# directory, and ccache hashes a checksum of what the header was built from (the
# contents of the files it read) instead of the header, whose bytes hold this clone's
# paths: another clone of the same sources then hits every test file. The header
# itself is built in every clone and never cached, so no clone reads a header that
# names another clone's files (clang checks the files a header was built from).
option(G7_TEST_PCH "Precompile the headers the test files share (clang)" ON)
if(G7_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's driver finds <header>.pch beside a header given with -include.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
  add_library(g7_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(g7_test_pch PRIVATE g7_platform GTest::gtest)
  # As the test programs compile (executables: position-independent as executables).
  target_compile_options(g7_test_pch PRIVATE ${G7_TEST_COMPILE_OPTIONS} -Xclang -fno-pch-timestamp)
  set_target_properties(g7_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(g7_test_pch PRIVATE -fPIE)
  target_precompile_headers(g7_test_pch PRIVATE <gtest/gtest.h> <algorithm> <array> <atomic> <chrono>
    <cstdint> <cstdio> <cstring> <functional> <map> <memory> <mutex> <optional> <string> <thread>
    <vector> <g7/machine.h> <g7/faults.h> <g7/pool.h> <g7/trace.h>)
  # Built in every clone (not through ccache, see above), with its checksum beside it.
  set_target_properties(g7_test_pch PROPERTIES CXX_COMPILER_LAUNCHER
    "${CMAKE_SOURCE_DIR}/cmake/pch_compile.sh;${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR};--")
  set(G7_TEST_PCH_ON TRUE)
endif()

# Unity builds of the test programs that ask for one (UNITY <files per batch>): their
# files compile a few at a time, as one translation unit that includes each, so the
# fixtures and driver headers they share are parsed once per batch. The batch files
# name their members by paths relative to themselves, so that their text, which
# ccache hashes, is the same in every clone. A file with compile definitions of its
# own (set before the program is declared) compiles apart.
option(G7_TEST_UNITY "Compile the test programs that ask for it a batch of files at a time" ON)

# g7_unity_sources(<program> <files per batch> <out var> <file>...)
function(g7_unity_sources name size out)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity)
  set(result "")
  set(batch "")
  set(index 0)
  set(sources ${ARGN})
  list(LENGTH sources count)
  set(seen 0)
  foreach(source IN LISTS sources)
    math(EXPR seen "${seen} + 1")
    get_source_file_property(defines ${source} COMPILE_DEFINITIONS)
    if(defines OR NOT source MATCHES "\\.cpp$")
      list(APPEND result ${source})
    else()
      list(APPEND batch ${source})
    endif()
    list(LENGTH batch members)
    if(members EQUAL size OR (seen EQUAL count AND members GREATER 0))
      set(text "// Generated: the batch ${index} of ${name}'s test files, compiled as one.\n")
      foreach(member IN LISTS batch)
        file(RELATIVE_PATH path ${dir} ${member})
        string(APPEND text "#include \"${path}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${text}" @ONLY)
      list(APPEND result ${dir}/batch_${index}.cpp)
      # The members stay in the program's sources, for the build tool's checks and the
      # editors, but compile only through their batch.
      set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND result ${batch})
      set(batch "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# g7_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [SHARDS <n>]
#             [UNITY <files per batch>] [LONG <Suite.Case>...])
# One executable per test file group. It runs as a few CTest tests, each one process
# running a share of the program's cases (GoogleTest sharding): a process start costs
# a sanitizer run more than most cases do, and a case still gets a fresh machine
# from its fixture. SHARDS defaults to one per six source files, at most eight.
# A case that takes many times longer than the rest (LONG) runs as a CTest test of its
# own, <name>.<Suite.Case>, which CTest starts first (COST): otherwise the shard that
# holds it ends the run while the other processors wait.
# Run one case: <build>/tests/<program> --gtest_filter=Suite.Case
function(g7_add_test name)
  cmake_parse_arguments(T "" "SHARDS;UNITY" "LABELS;SOURCES;LIBS;LONG" ${ARGN})
  foreach(label IN LISTS T_LABELS)
    if(NOT label IN_LIST G7_TEST_LABELS)
      message(FATAL_ERROR "test ${name}: unknown label '${label}'")
    endif()
  endforeach()
  list(LENGTH T_SOURCES files)
  if(T_UNITY AND G7_TEST_UNITY)
    g7_unity_sources(${name} ${T_UNITY} T_SOURCES ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} g7_test_main GTest::gtest)
  target_compile_options(${name} PRIVATE ${G7_TEST_COMPILE_OPTIONS})
  if(G7_TEST_PCH_ON)
    target_precompile_headers(${name} REUSE_FROM g7_test_pch)
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  if("external" IN_LIST T_LABELS AND NOT G7_EXTERNAL_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(T_SHARDS)
    set(shards ${T_SHARDS})
  else()
    math(EXPR shards "(${files} + 5) / 6")
    if(shards GREATER 8)
      set(shards 8)
    endif()
  endif()
  set(shard_environment "")
  if(T_LONG)
    foreach(case IN LISTS T_LONG)
      add_test(NAME ${name}.${case} COMMAND ${name} --gtest_filter=${case})
      set_tests_properties(${name}.${case} PROPERTIES LABELS "${T_LABELS}" COST 1000)
    endforeach()
    list(JOIN T_LONG ":" long_cases)
    set(shard_environment "GTEST_FILTER=-${long_cases}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test ${name}.${index})
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};${shard_environment}")
  endforeach()
endfunction()

# g7_add_driver(<name> SOURCES <file>... [TEST_SEAMS <file>...] [LIBS <lib>...])
# A driver builds a static library (<name>_lib) that unit tests link, and a loadable
# image (<name>) whose only export is DriverEntry. A machine loads a private copy of
# the image, so every machine gets its own driver globals.
# TEST_SEAMS names sources of SOURCES that hold test seams under #ifdef G7_TEST_SEAMS:
# the library builds them with their seams, the image builds them again without, so no
# seam reaches a loadable image. The image's own objects come before the library, whose
# seamed objects the linker then never needs.
function(g7_add_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;TEST_SEAMS;LIBS" ${ARGN})
  add_library(${name}_lib STATIC ${D_SOURCES})
  target_link_libraries(${name}_lib PUBLIC g7_platform ${D_LIBS})
  target_compile_definitions(${name}_lib PRIVATE G7_TEST_SEAMS)
  add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/platform/machine/image_stub.cpp ${D_TEST_SEAMS})
  target_link_libraries(${name} PRIVATE ${name}_lib g7_platform)
  target_link_options(${name} PRIVATE -Wl,--undefined=DriverEntry
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/platform/machine/driver_image.map)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys.so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
endfunction()

