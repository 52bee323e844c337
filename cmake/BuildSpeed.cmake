# Compile time. CI builds the tree four times, and most of a build was the
# same outside headers parsed again in every file and the same fixture
# coroutines compiled again in every test file. Two remedies, each a switch:
#
#   QEN_PCH    the outside headers of the test programs (cmake/precompiled/)
#              precompiled once, in a small target of its own, and reused by
#              every test program whose flags match (Qt's builds its own).
#              The libraries take none: their time goes to their own headers
#              and templates, loading the header cost small files more than it
#              saved, it saved 6-14 % on the engine's, and with it g++ 12 at -O2
#              inlines differently and reports its false -Warray-bounds in
#              std::string code.
#   QEN_UNITY  each test program compiled in batches of QEN_UNITY_BATCH test
#              files, so that the fixtures they share are compiled once a batch;
#              and the libraries whose files read the heavy headers (asio's
#              coroutines, nlohmann-json, the engine's own) in batches of
#              QEN_UNITY_LIBRARY_BATCH files, so that a batch parses them once.
#
# A unity batch puts several files into one translation unit, so two file-
# local helpers or constants of the same name in one batch clash. The compiler
# names both real files ("redefinition of ..." and "previously defined here");
# rename the newer one, or move a helper both need into a shared header. A
# file that cannot share a batch at all is kept out by
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Batches follow the sorted file names, so a new file moves the batch edges
# behind it: the test files already there are free of clashes with their near
# neighbours, and a new one must be too. A library's files are held to more:
# no two of them give a file-local name to different things, so that any
# batching compiles, and no file-local helper overloads another file's (in a
# batch, a call could silently take the other file's overload). Loggers, small
# text and time helpers are shared from one header instead of kept per file.
option(QEN_PCH "Precompile the outside headers" ON)
option(QEN_UNITY "Compile the test programs and the heavier libraries in unity batches" ON)
set(QEN_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
set(QEN_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library files per unity batch")
# The test programs' own code (the tests, their fixtures, the precompiled
# headers they read) compiles without optimisation: that halves its compile
# time, and a test's time goes to the libraries it calls, which keep the build
# type's optimisation (and, in the sanitizer build, its instrumentation).
option(QEN_TEST_CODE_O0 "Compile the test programs' own code without optimisation" ON)

# Debug information: "full" (what the build type gives) or "lines" (line
# tables only, enough for backtraces and sanitizer reports). CI's builds take
# lines: the code generated is the same, a third of the compile time is not.
set(QEN_DEBUG_INFO full CACHE STRING "full or lines")
set_property(CACHE QEN_DEBUG_INFO PROPERTY STRINGS full lines)
if(QEN_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT QEN_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QEN_DEBUG_INFO is full or lines, not ${QEN_DEBUG_INFO}")
endif()

# The linker: lld links the largest test program with its debug information
# in a few seconds where ld.bfd takes twenty, at the end of every build.
find_program(QEN_LLD_PROGRAM ld.lld)
option(QEN_LLD "Link with lld" ON)
if(QEN_LLD AND QEN_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

set(qen_pch_dir ${CMAKE_CURRENT_LIST_DIR}/precompiled)

# Every file compiles with -pthread, as those that reach glib's flags through
# the keyring already did: one header precompiled with it then fits every test
# program.
add_compile_options(-pthread)

# A target that exists only to compile one precompiled header with the usage
# requirements of `deps`; others reuse what it compiled.
function(qen_pch_donor name header)
  set(stub ${CMAKE_BINARY_DIR}/precompiled/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Compiled only for its precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${qen_pch_dir}/${header}>)
endfunction()

if(QEN_PCH AND NOT QEN_FUZZ)
  qen_pch_donor(qen_pch_tests tests.hpp qen_asio nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog GTest::gtest)
endif()

# qen_precompile_tests(<target> [OWN]): the test program reads the outside
# headers precompiled. OWN compiles them for this target alone, for targets
# whose flags differ from the donor's (Qt's position-independent code and its
# definitions). The compiler says so where a reused header no longer fits a
# target's flags, and then parses the headers as usual.
function(qen_precompile_tests target)
  if(NOT TARGET qen_pch_tests)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN" "" "" ${ARGN})
  if(ARG_OWN)
    target_precompile_headers(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${qen_pch_dir}/tests.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM qen_pch_tests)
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch -Wno-error=invalid-pch>)
endfunction()

# qen_unity_tests(<target>): the target's test files compiled in unity batches.
# The heaviest batch takes 1.8 GB to compile (a testing batch under the
# sanitizers; 1.6 GB with full debug information) and most take under 1 GB,
# and ninja runs as many compiles as there are cores and two more: the batches
# have a pool of their own, one for each 2 GiB of memory, so that a build with
# every core busy still fits a machine of 8 cores and 24 GiB, or of 15 and 24
# (where the sanitizer build with full debug information peaks at 14 GB).
cmake_host_system_information(RESULT qen_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR qen_batch_jobs "${qen_memory_mib} / 2048")
if(qen_batch_jobs LESS 1)
  set(qen_batch_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qen_unity_batches=${qen_batch_jobs})

# qen_unity_batches(<target> <size>): the target's files compiled in unity
# batches of <size> files, in that pool. g++ takes a file's own types, once it
# is included into a batch, for a header's, and warns where a header's
# template holds one of them (a coroutine frame of spawn_blocking holding a
# test's lambda): that is right in a header and moot here.
function(qen_unity_batches target size)
  if(QEN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size}
                                               JOB_POOL_COMPILE qen_unity_batches)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

function(qen_unity_tests target)
  qen_unity_batches(${target} ${QEN_UNITY_BATCH})
endfunction()

# qen_unity_library(<target>): the library's files compiled in unity batches.
# A batch of 8 of the engine's files takes about 1 GB and a minute of one
# core; the batches share the test batches' pool, which leaves room for them.
function(qen_unity_library target)
  qen_unity_batches(${target} ${QEN_UNITY_LIBRARY_BATCH})
endfunction()

# qen_unoptimised_test_code(<dir>): with QEN_TEST_CODE_O0, every test program
# under <dir> and the donor of their precompiled headers compile at -O0, which
# comes after the build type's level and so wins; the donor and its takers
# must agree, or the compiler would not use the precompiled headers.
function(qen_unoptimised_test_code dir)
  if(NOT QEN_TEST_CODE_O0)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if((type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$") OR target STREQUAL "qen_pch_tests")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qen_unoptimised_test_code(${subdir})
  endforeach()
endfunction()
