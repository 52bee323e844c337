# qen_component(NAME <lib> DEPS <targets...>) builds one static library from
# src/ (recursively) with include/ as its public face, and one test program
# from tests/*.cpp whose cases CTest lists one by one, labelled <lib>.
#
# A component made of several libraries (corvane-core) names each with
# qen_library(NAME <lib> SOURCE_DIRS <dirs...> SOURCES <globs...> DEPS <targets...>)
# (the .cpp files below each of SOURCE_DIRS, and those the globs match) and its one
# test program with qen_component_tests(NAME <label> DEPS <targets...>). UNITY
# compiles a library's files in unity batches (cmake/BuildSpeed.cmake), for
# libraries whose files read heavy headers.
#
# PCH says how the test program reads the precompiled outside headers
# (cmake/BuildSpeed.cmake): SHARED (the default) reuses the common ones, OWN
# compiles them for this component's flags, NONE for a component whose files
# are small or read little of them (loading the header costs more than it
# saves). Test programs are compiled in unity batches unless NO_UNITY says
# their files are light and share file-local names.
include(GoogleTest)

function(qen_library)
  cmake_parse_arguments(ARG "UNITY" "NAME" "SOURCE_DIRS;SOURCES;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${matched})
  endforeach()
  foreach(pattern IN LISTS ARG_SOURCES)
    file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND sources ${matched})
  endforeach()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  if(ARG_UNITY)
    qen_unity_library(${ARG_NAME})
  endif()
endfunction()

function(qen_component_tests)
  cmake_parse_arguments(ARG "NO_UNITY" "NAME;PCH" "DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH SHARED)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests AND NOT QEN_FUZZ)
    add_executable(${ARG_NAME}_tests ${tests})
    target_include_directories(${ARG_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                     ${PROJECT_SOURCE_DIR}/test-support/include)
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${ARG_NAME}_tests PRIVATE QEN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${ARG_NAME})
    if(ARG_PCH STREQUAL "SHARED")
      qen_precompile_tests(${ARG_NAME}_tests)
    elseif(ARG_PCH STREQUAL "OWN")
      qen_precompile_tests(${ARG_NAME}_tests OWN)
    elseif(NOT ARG_PCH STREQUAL "NONE")
      message(FATAL_ERROR "PCH is SHARED, OWN or NONE, not ${ARG_PCH}")
    endif()
    if(NOT ARG_NO_UNITY)
      qen_unity_tests(${ARG_NAME}_tests)
    endif()
  endif()
endfunction()

function(qen_component)
  cmake_parse_arguments(ARG "NO_UNITY" "NAME;PCH" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH SHARED)
  endif()
  qen_library(NAME ${ARG_NAME} SOURCE_DIRS src DEPS ${ARG_DEPS})
  set(one_by_one)
  if(ARG_NO_UNITY)
    set(one_by_one NO_UNITY)
  endif()
  qen_component_tests(NAME ${ARG_NAME} DEPS ${ARG_NAME} ${ARG_TEST_DEPS} PCH ${ARG_PCH} ${one_by_one})
endfunction()
