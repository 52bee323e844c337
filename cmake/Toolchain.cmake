# Warnings are errors everywhere; sanitizers and the fuzz build are switched here.
add_compile_options(-Wall -Wextra -Werror)

# g++ before 13 pairs asio's coroutine frame allocation with the frame's sized
# delete wrongly when it inlines one coroutine into another, and warns about a
# mismatch that is not there: asio's own operators allocate and free every frame.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# g++ 12 at -O3 inlines libstdc++'s string and vector code far enough to report
# copies into them as overlapping or out of bounds ("literal" + std::string,
# std::fill and insert on a vector of bytes) where none can happen, in dozens of
# places, and reads a variant's destructor as freeing the alternative it does
# not hold. The default and Debug builds keep these warnings as errors, so our
# own code is still held to them; only the Release build of g++ 12 drops them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-stringop-overflow>
                      $<$<CONFIG:Release>:-Wno-stringop-overread> $<$<CONFIG:Release>:-Wno-array-bounds>
                      $<$<CONFIG:Release>:-Wno-free-nonheap-object>)
endif()

if(QEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QEN_SANITIZED=1)
  # -O1, after the build type's -O2: the sanitizers find the same faults with
  # less inlining, so reports point at the lines they name; a file compiles in
  # about a fifth less time (this build is CI's longest); and g++ 12 at -O2
  # with the sanitizers crashes (an internal compiler error) on one of the
  # heaviest batches of test files.
  add_compile_options(-O1)
endif()

if(QEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "the fuzz build needs clang (CXX=clang++-16)")
  endif()
  # libstdc++ 12 hides <expected> behind a concepts level that clang reports
  # lower than it implements for our use; the library code compiles as is.
  # clang 16 at least: older ones lack conditionally trivial destructors, so an
  # expected holding a CryptoError (or any type with a destructor) will not compile.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -Wno-unused-command-line-argument
                      -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined)
  # asio looks for clang's coroutines only in libc++'s experimental header; libstdc++
  # has the standard one, which clang 16 drives fine.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_link_options(-fsanitize=address,undefined)
  # -O1, after the build type's -O2, as for the sanitizer build: the usual
  # level for fuzzing under the sanitizers, and a fifth less compile time.
  add_compile_options(-O1)
endif()
