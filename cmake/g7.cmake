# Project-wide compile settings and the helpers every directory uses.

# Assertions stay on in every build type: the platform's verifier and the drivers'
# own ASSERTs are part of how we test.
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

# Pool tags are four-letter character literals (multi-character constants).
add_compile_options(-Wall -Wextra -Werror -Wno-multichar -fno-strict-aliasing)

if(G7_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(G7_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT G7_SANITIZE STREQUAL "none" AND NOT G7_SANITIZE STREQUAL "OFF")
  message(FATAL_ERROR "G7_SANITIZE must be none, address or thread (got '${G7_SANITIZE}')")
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Test labels: one per area, plus 'external' for tests that run a tool written by
# others (tshark, tgt, sg3_utils, OpenSSL), so the fast set can run alone with -LE external.
set(G7_TEST_LABELS platform nic rdma iwarp uverbs virt ctl rdmaep iscsi iser nvmf e2e external)

# g7_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...])
# One executable per test file group; every GoogleTest case becomes its own CTest test.
function(g7_add_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  foreach(label IN LISTS T_LABELS)
    if(NOT label IN_LIST G7_TEST_LABELS)
      message(FATAL_ERROR "test ${name}: unknown label '${label}'")
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} g7_test_main GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # Labels are set after discovery from the list of tests it found: passed through
  # the discovery's own properties, a list of several labels would be split apart.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# g7_add_driver(<name> SOURCES <file>...)
# A driver builds a static library (<name>_lib) that unit tests link, and a loadable
# image (<name>) whose only export is DriverEntry. A machine loads a private copy of
# the image, so every machine gets its own driver globals.
function(g7_add_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_lib STATIC ${D_SOURCES})
  target_link_libraries(${name}_lib PUBLIC g7_platform ${D_LIBS})
  add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/platform/machine/image_stub.cpp)
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_lib -Wl,--no-whole-archive g7_platform)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/platform/machine/driver_image.map)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys.so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
endfunction()

include(GoogleTest)
