# ML-DSA checks that need more than the gtest program: a fresh batch of oracle
# answers on every run, and the constant-time check under Valgrind.

set(_mldsa_oracle "${PROJECT_SOURCE_DIR}/node_modules/@noble/post-quantum/ml-dsa.js")
if(TARGET corvane_core_tests AND NODE_EXECUTABLE AND EXISTS "${_mldsa_oracle}")
  add_test(NAME mldsa_vectors_fresh_batch
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/vectors/run_fresh_mldsa_vectors.sh
                   ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/vectors/make_mldsa_vectors.mjs
                   $<TARGET_FILE:corvane_core_tests> 12)
  set_tests_properties(mldsa_vectors_fresh_batch PROPERTIES LABELS corvane_core)
endif()

# Valgrind sees through neither sanitizer runtimes nor libFuzzer's instrumentation.
if(VALGRIND_EXECUTABLE AND NOT QEN_SANITIZE AND NOT QEN_FUZZ)
  add_executable(mldsa_ct ${CMAKE_CURRENT_SOURCE_DIR}/tests/ct/mldsa_ct.cpp)
  target_include_directories(mldsa_ct PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(mldsa_ct PRIVATE corvane_crypto)
  add_test(NAME mldsa_constant_time
           COMMAND ${VALGRIND_EXECUTABLE} --error-exitcode=1 --quiet --track-origins=yes $<TARGET_FILE:mldsa_ct>)
  set_tests_properties(mldsa_constant_time PROPERTIES LABELS corvane_core)
  add_test(NAME mldsa_constant_time_check_is_live
           COMMAND ${VALGRIND_EXECUTABLE} --error-exitcode=1 --quiet $<TARGET_FILE:mldsa_ct>)
  set_tests_properties(mldsa_constant_time_check_is_live PROPERTIES LABELS corvane_core
                       ENVIRONMENT QEN_CT_REVEAL_NOTHING=1 WILL_FAIL TRUE)
endif()
