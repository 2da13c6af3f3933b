# Included by the scripts that check the tests of a build folder: the tests of DIR as ctest lists
# them, in `json`, and their number in `count`.
execute_process(COMMAND ${CTEST} --test-dir ${DIR} --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests: ${err}")
endif()
string(JSON count LENGTH "${json}" tests)
