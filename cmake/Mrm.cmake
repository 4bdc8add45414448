# Shared build rules: one static library per folder, its tests in one gtest binary.
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(MRM_TESTS AND NOT MRM_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

set(MRM_WARNINGS -Wall -Wextra -Wpedantic)
if(MRM_SANITIZE STREQUAL "address")
  set(MRM_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(MRM_SANITIZE STREQUAL "thread")
  set(MRM_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(MRM_SAN_FLAGS)
endif()
if(MRM_FUZZ)
  list(APPEND MRM_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # libstdc++ 12 hides <expected> unless __cpp_concepts says 202002; clang 16 implements what it
  # needs but still reports 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
add_compile_options(${MRM_WARNINGS} ${MRM_SAN_FLAGS})
add_link_options(${MRM_SAN_FLAGS})
# The ASan+UBSan test programs link position-dependent: the sanitizers' tables (most of each
# program's data) then need no relocation at load, which halves every test process's start-up.
if(MRM_SANITIZE STREQUAL "address")
  add_link_options(-no-pie)
endif()
# lld links the large sanitizer test programs about three times faster than the default linker.
option(MRM_LLD "link with lld when it is installed" ON)
if(MRM_LLD)
  find_program(MRM_LLD_PATH NAMES ld.lld)
  if(MRM_LLD_PATH)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Headers that nearly every file includes and that cost seconds each to parse: compiled once per target.
# Only stable third-party and core headers belong here, so editing a library does not rebuild its PCH.
option(MRM_PCH "precompile the heavy common headers" ON)
set(MRM_PCH_BASE <string> <vector> <optional> <variant> <memory> <functional> <map> <fmt/format.h>)
set(MRM_PCH_JSON <nlohmann/json.hpp> <boost/describe.hpp>)
set(MRM_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# mrm_library(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_LABELS <labels...>]
#             [PCH <headers...>] [TEST_PROPERTIES <name value...>] [LOCKED_TESTS <filter> LOCK <name>])
# Sources: src/**/*.cpp; public headers: include/; tests: tests/**/*.cpp -> <target>_tests.
# PCH lists the heavy headers the library's files share; its tests add GoogleTest's.
# TEST_PROPERTIES are further CTest properties of every test (e.g. RESOURCE_LOCK for a shared server).
# The tests the GoogleTest filter LOCKED_TESTS picks also hold the CTest resource lock LOCK.
function(mrm_library target)
  cmake_parse_arguments(ARG "" "LOCKED_TESTS;LOCK" "DEPS;TEST_DEPS;TEST_LABELS;PCH;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(MRM_PCH AND ARG_PCH)
      target_precompile_headers(${target} PRIVATE ${ARG_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(MRM_TESTS AND NOT MRM_FUZZ)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                         "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      if(MRM_PCH)
        target_precompile_headers(${target}_tests PRIVATE ${MRM_PCH_TEST} ${ARG_PCH})
      endif()
      target_compile_definitions(${target}_tests PRIVATE
        MRM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MRM_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
        MRM_BINARY_DIR="${PROJECT_BINARY_DIR}")
      if(ARG_LOCKED_TESTS)
        gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_LOCKED_TESTS}"
          PROPERTIES LABELS "${target};${ARG_TEST_LABELS}" TIMEOUT 300 ${ARG_TEST_PROPERTIES})
        gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_LOCKED_TESTS}"
          PROPERTIES LABELS "${target};${ARG_TEST_LABELS}" TIMEOUT 300 ${ARG_TEST_PROPERTIES}
                     RESOURCE_LOCK ${ARG_LOCK})
      else()
        gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
          PROPERTIES LABELS "${target};${ARG_TEST_LABELS}" TIMEOUT 300 ${ARG_TEST_PROPERTIES})
      endif()
    endif()
  endif()
endfunction()

# Heavy headers compiled once: Asio and Beast as separate compilation units.
function(mrm_use_asio target)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                               BOOST_ASIO_NO_DEPRECATED)
endfunction()
