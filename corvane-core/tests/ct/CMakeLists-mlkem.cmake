# The constant-time check: the ML-KEM program below runs under memcheck with its
# secrets marked undefined, and any branch or memory index that depends on them
# fails the test. Sanitizer builds and machines without valgrind leave it out.
find_program(QEN_VALGRIND valgrind)
find_path(QEN_VALGRIND_INCLUDE valgrind/memcheck.h)
if(QEN_VALGRIND AND QEN_VALGRIND_INCLUDE AND NOT QEN_SANITIZE AND NOT QEN_FUZZ)
  add_executable(mlkem_ct ${CMAKE_CURRENT_SOURCE_DIR}/tests/ct/mlkem_ct.cpp)
  target_include_directories(mlkem_ct PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(mlkem_ct PRIVATE corvane_crypto)
  add_test(NAME mlkem_constant_time
           COMMAND ${QEN_VALGRIND} --error-exitcode=1 --track-origins=yes $<TARGET_FILE:mlkem_ct>)
  set_tests_properties(mlkem_constant_time PROPERTIES
                       LABELS corvane_core
                       FAIL_REGULAR_EXPRESSION "depends on uninitialised value;Use of uninitialised value")
endif()
