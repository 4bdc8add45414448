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
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12's flow warnings misfire once it inlines std::optional, std::variant and Asio's coroutine
  # frames: an optimised build printed a dozen for sound code. Only there; the test trees keep their
  # flags (and their compiler cache), and their sanitizers check what these warnings stand for.
  foreach(_w maybe-uninitialized stringop-overflow mismatched-new-delete)
    list(APPEND MRM_WARNINGS "$<$<NOT:$<CONFIG:Debug>>:-Wno-${_w}>")
  endforeach()
endif()
if(MRM_SANITIZE STREQUAL "address")
  # UndefinedBehaviorSanitizer without its null, alignment, pointer-overflow and vptr checks: they guard
  # nearly every access or call and took 40 % of the product's compile time (the network kit's group:
  # 367 s with them, 222 s without). AddressSanitizer reports a null access as it happens; the fuzz tree
  # keeps all four for the parsers, which is where misaligned or wrapped pointers come from.
  set(MRM_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=alignment,null,pointer-overflow,vptr
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A use of a returned function's stack is only caught when a run asks for it
  # (ASAN_OPTIONS=detect_stack_use_after_return=1), which none here does; GCC's code for it was a
  # tenth of every compile (the network kit's group 195 s against 174 s, a desktop test group 136 s
  # against 126 s). Clang's fuzz tree gains nothing from it and keeps its default.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=asan-use-after-return=0)
  endif()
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
# Test code (the test programs and the peers they play) is compiled under AddressSanitizer alone:
# UndefinedBehaviorSanitizer's checks took a third of a test group's compile time and doubled its
# object, and they are there for the product's code, whose libraries keep them. An inline function
# or template that a test file instantiates as well may then run that file's unchecked copy.
# Nor does test code poison its locals' stack slots at the end of their scopes (13 % of a test group's
# compile), or carry line tables (a test's failures name their lines themselves; a sanitizer's report
# gives the product's frames their lines and the test's their functions), which the product keeps.
set(MRM_TEST_CODE_FLAGS)
if(MRM_SANITIZE STREQUAL "address")
  set(MRM_TEST_CODE_FLAGS -fno-sanitize=undefined -fno-sanitize-address-use-after-scope -g0)
endif()
# mrm_test_code(<targets...>): these targets are test code (above).
function(mrm_test_code)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE ${MRM_TEST_CODE_FLAGS})
  endforeach()
endfunction()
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

# Unity builds: a target's files are compiled a few at a time as one translation unit, so the headers
# and templates they share (GoogleTest, nlohmann-json, the records, the engine's variants, Asio's
# coroutines) are parsed, instantiated, instrumented and linked once per group instead of once per file.
# A file's group is a hash of its path, one group per MRM_UNITY_BATCH files of its target: a new file
# joins a group of its own and moves no other file (until its target grows past a multiple of the
# batch). Files of one group share their file scope, anonymous namespaces included: a file whose
# names clash with another's (two file-scope `lg` loggers in one namespace, say) is either given
# names of its own or listed with mrm_no_unity(), and is then compiled alone. -DMRM_UNITY_BATCH=0
# puts each target's files in one group, which shows every clash at once.
# Test and fuzz trees only: a program links a group whole, so a release program could take in code of
# its libraries it never calls (the console companion, Asio with the OS helpers).
if(MRM_TESTS OR MRM_FUZZ)
  set(_mrm_unity_default ON)
else()
  set(_mrm_unity_default OFF)
endif()
option(MRM_UNITY "compile each target's files in groups (unity build)" ${_mrm_unity_default})
set(MRM_UNITY_BATCH 16 CACHE STRING "files per unity group (0: each target's files in one)")
if(MRM_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes the grouped files for headers and warns that their anonymous-namespace types leak.
  add_compile_options(-Wno-subobject-linkage)
endif()
if(MRM_UNITY)
  # A group includes its files by absolute path, so __FILE__ (in every GoogleTest assertion) and the
  # line tables would name this checkout: written relative to it, a clone elsewhere compiles the same
  # objects and hits the compiler cache (ccache leaves the prefix map out of its hash).
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
endif()

# mrm_no_unity(<files...>): these files (relative to the calling folder) are compiled alone.
function(mrm_no_unity)
  foreach(f ${ARGN})
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY MRM_NO_UNITY "${abs}")
  endforeach()
endfunction()

function(_mrm_targets_in out dir)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    _mrm_targets_in(more "${sub}")
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target is defined (sources are added to some after their mrm_library call).
function(mrm_unity_groups)
  if(NOT MRM_UNITY)
    return()
  endif()
  get_property(skip GLOBAL PROPERTY MRM_NO_UNITY)
  _mrm_targets_in(targets "${PROJECT_SOURCE_DIR}")
  set(shared_pch)
  foreach(target ${targets})
    get_target_property(from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(from)
      list(APPEND shared_pch ${from})
    endif()
  endforeach()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(srcs ${target} SOURCES)
    set(members)
    foreach(src ${srcs})
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${dir}")
      # Generated files and files built with flags of their own stay alone.
      get_source_file_property(generated "${abs}" TARGET_DIRECTORY ${target} GENERATED)
      get_source_file_property(defs "${abs}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
      get_source_file_property(opts "${abs}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      get_source_file_property(nopch "${abs}" TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
      if(generated OR defs OR opts OR nopch OR abs IN_LIST skip)
        continue()
      endif()
      list(APPEND members "${abs}")
    endforeach()
    list(LENGTH members count)
    list(LENGTH srcs all)
    if(count LESS 2)
      set(groups 0)
      set(count 0)
    elseif(MRM_UNITY_BATCH GREATER 0)
      math(EXPR groups "(${count} + ${MRM_UNITY_BATCH} - 1) / ${MRM_UNITY_BATCH}")
    else()
      set(groups 1)
    endif()
    # A precompiled header pays for itself over three translation units or more; below that it
    # costs more to build than the parsing it saves (one shared by several targets stays).
    math(EXPR units "${groups} + ${all} - ${count}")
    get_target_property(reuses ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(units LESS 3 AND NOT reuses AND NOT target IN_LIST shared_pch)
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS "")
    endif()
    if(groups EQUAL 0)
      continue()
    endif()
    foreach(abs ${members})
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
      string(MD5 h "${rel}")
      string(SUBSTRING "${h}" 0 6 h)
      math(EXPR g "0x${h} % ${groups}")
      set_property(SOURCE "${abs}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "u${g}")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()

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
      mrm_test_code(${target}_tests)
      if(MRM_PCH)
        target_precompile_headers(${target}_tests PRIVATE ${MRM_PCH_TEST} ${ARG_PCH})
      endif()
      # The checkout's and the build's paths (mrm/testing/paths.hpp).
      target_link_libraries(${target}_tests PRIVATE mrm_test_paths)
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

# mrm_split_library(<target> FROM <library> SOURCES <files...>): those files of a library's folder built
# as a static library of their own, which <library> links; for a tree (fuzz, TSan) that needs these
# parts without the rest of the library and its dependencies.
function(mrm_split_library target)
  cmake_parse_arguments(ARG "" "FROM" "SOURCES" ${ARGN})
  set(srcs)
  foreach(f ${ARG_SOURCES})
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND srcs "${abs}")
  endforeach()
  get_target_property(rest ${ARG_FROM} SOURCES)
  list(REMOVE_ITEM rest ${srcs})
  set_property(TARGET ${ARG_FROM} PROPERTY SOURCES ${rest})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_FROM} PUBLIC ${target})
endfunction()

# mrm_test_costs(<test program> <test> <seconds> [<test> <seconds>...]): the program's long GoogleTest
# cases and about how long each takes on an idle core. CTest starts the costliest tests first, but a
# fresh tree has no timings of its own yet and starts them in the order they are listed: a long test
# started last then holds the end of the run alone (on two cores, minutes). Call it after the
# program's mrm_library(), so it is read after the discovered tests. Tests added with add_test() take
# a COST property of their own.
function(mrm_test_costs target)
  if(NOT TARGET ${target})
    return()
  endif()
  # CTest passes over a name it does not list (a test filtered out, or renamed).
  set(body "")
  while(ARGN)
    list(POP_FRONT ARGN name cost)
    string(APPEND body "set_tests_properties(${name} PROPERTIES COST ${cost})\n")
  endwhile()
  _mrm_test_include(${target} costs "${body}")
endfunction()

# mrm_test_locks(<test program> <lock> <test>...): GoogleTest cases of the program that hold a CTest
# resource lock, so no other test holding it runs beside them (e.g. `x11-input`: tests that map
# windows, take the keyboard focus or send keys on the shared X server). Call it after the program's
# mrm_library(), as mrm_test_costs().
function(mrm_test_locks target lock)
  if(NOT TARGET ${target})
    return()
  endif()
  set(body "")
  foreach(name IN LISTS ARGN)
    string(APPEND body "set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${lock})\n")
  endforeach()
  _mrm_test_include(${target} locks "${body}")
endfunction()

# A file of test properties, read by CTest after the program's discovered tests.
function(_mrm_test_include target kind body)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${kind}.cmake")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${body}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# The paths the tests and benchmarks read (testing/include/mrm/testing/paths.hpp), compiled into one
# generated file: on a test file's command line they would make every test object differ between
# two clones of the checkout, and miss the compiler cache in the second.
function(mrm_test_paths)
  if(MRM_FUZZ OR NOT (MRM_TESTS OR MRM_BENCH))
    return()
  endif()
  set(out "${PROJECT_BINARY_DIR}/testing")
  configure_file("${PROJECT_SOURCE_DIR}/testing/paths.cpp.in" "${out}/paths.cpp.in" @ONLY)
  file(GENERATE OUTPUT "${out}/paths.cpp" INPUT "${out}/paths.cpp.in")
  set_source_files_properties("${out}/paths.cpp" PROPERTIES GENERATED TRUE)
  add_library(mrm_test_paths STATIC "${out}/paths.cpp")
  mrm_test_code(mrm_test_paths)
  target_include_directories(mrm_test_paths PUBLIC "${PROJECT_SOURCE_DIR}/testing/include")
endfunction()

# Heavy headers compiled once: Asio and Beast as separate compilation units.
function(mrm_use_asio target)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                               BOOST_ASIO_NO_DEPRECATED)
endfunction()
