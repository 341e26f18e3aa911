# Helpers that give every folder the same way to declare its libraries,
# tests, fuzz targets and benchmarks.

set(ORVIK_WARNINGS -Wall -Wextra)

# orvik_library(NAME <STATIC|INTERFACE> SOURCES ... DEPS ...)
function(orvik_library name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} ${kind} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# orvik_test(NAME SOURCES ... DEPS ... [ENVIRONMENT VAR=value ...] [RUNNER program] [TIMEOUT seconds]):
# one GoogleTest executable registered with CTest; ENVIRONMENT is set for every
# test run, and RUNNER (a wrapper script) starts the program for listing and
# for every run.
function(orvik_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNNER;TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ARG_RUNNER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_RUNNER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The discovery script splits list values, so the environment is set on the
  # discovered tests by a script that CTest reads after it.
  if(ARG_ENVIRONMENT)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${ARG_ENVIRONMENT}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# orvik_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with FUZZ=ON.
# Each one is listed in fuzz-targets.txt in the build tree for the smoke run.
function(orvik_fuzz name)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVIK_FUZZ_TARGETS ${name})
endfunction()

# orvik_fuzz_modes(SOURCE DEFINE PATTERN DEPS ... MODES ...): one fuzz target
# per mode from one source, named PATTERN with "@" replaced by the mode, built
# with DEFINE set to the mode's place in the list (from 0).
function(orvik_fuzz_modes source define pattern)
  cmake_parse_arguments(ARG "" "" "DEPS;MODES" ${ARGN})
  set(index 0)
  foreach(mode IN LISTS ARG_MODES)
    string(REPLACE "@" "${mode}" name "${pattern}")
    orvik_fuzz(${name} SOURCES ${source} DEPS ${ARG_DEPS})
    if(TARGET ${name})
      target_compile_definitions(${name} PRIVATE ${define}=${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# orvik_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program.
function(orvik_bench name)
  if(NOT BUILD_BENCH OR FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# orvik_link_closure(OUT TARGET): the static and object libraries of this
# build that TARGET links, directly or through other libraries, in the order
# first met. Shared libraries are deliverables of their own and end the walk.
function(orvik_link_closure out target)
  set(found "")
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Za-z_]+,(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(kind ${item} TYPE)
    if(imported OR kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
      continue()
    endif()
    if(kind STREQUAL "STATIC_LIBRARY" OR kind STREQUAL "OBJECT_LIBRARY")
      list(APPEND found ${item})
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orvik_deliverable(TARGET): TARGET is one of the files the system ships.
# Every static library it is made of is linked whole, so that it carries what
# nothing in it calls (the classes a page reaches through the plug-in, the
# device end of the tunnel, operations kept for callers outside); the test
# <Target>CarriesItsLibraries (cmake/carries_libraries.py) fails when a symbol
# that one of those libraries defines is missing from it. Test-only libraries stay out: only what the
# deliverable links itself is walked. The walk runs when every folder has
# declared its libraries.
function(orvik_deliverable target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _orvik_link_whole [[${target}]])")
endfunction()

function(_orvik_link_whole target)
  orvik_link_closure(libs ${target})
  set(archives "")
  set(listing "")
  foreach(lib IN LISTS libs)
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND archives "$<TARGET_FILE:${lib}>")
      string(APPEND listing "$<TARGET_FILE:${lib}>\n")
    else()
      string(APPEND listing "$<JOIN:$<TARGET_OBJECTS:${lib}>,\n>\n")
    endif()
  endforeach()
  # The archives are loaded whole once, ahead of the objects; where the
  # link line meets them again they have nothing left to give. (Whole-archive
  # link items would be repeated there and define everything twice.) Their
  # members stay archive members, so a hidden export list still hides them.
  list(JOIN archives "," archives)
  target_link_options(${target} PRIVATE "LINKER:--push-state,--whole-archive,${archives},--pop-state")
  if(BUILD_TESTING)
    set(list_file ${CMAKE_BINARY_DIR}/deliverables/${target}.txt)
    file(GENERATE OUTPUT ${list_file} CONTENT "${listing}")
    string(SUBSTRING ${target} 0 1 initial)
    string(TOUPPER ${initial} initial)
    string(SUBSTRING ${target} 1 -1 rest)
    add_test(NAME ${initial}${rest}CarriesItsLibraries
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/carries_libraries.py
        ${CMAKE_NM} $<TARGET_FILE:${target}> ${list_file})
  endif()
endfunction()
