# cmake -DNODE=... -DGENERATOR=... -DTESTS=... -DWORK=... -P run_fresh_mlkem_vectors.cmake
# Generates a random batch into a new folder, runs the vector tests against it,
# and removes it again; a failing batch is kept so it can be replayed with
# QEN_MLKEM_VECTORS=<file> corvane_core_tests --gtest_filter='*MlkemVectors.*'.
string(RANDOM LENGTH 12 tag)
set(dir "${WORK}/mlkem-fresh-${tag}")
file(MAKE_DIRECTORY "${dir}")
set(vectors "${dir}/mlkem_vectors.json")

execute_process(COMMAND "${NODE}" "${GENERATOR}" --random 16 --out "${vectors}" RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "the vector generator failed (${made})")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "QEN_MLKEM_VECTORS=${vectors}"
                        "${TESTS}" "--gtest_filter=*MlkemVectors.*"
                RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "a fresh batch disagrees; kept in ${vectors}")
endif()
file(REMOVE_RECURSE "${dir}")
