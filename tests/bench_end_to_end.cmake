# The bench run whole, as a user runs it: `cmake -DBENCH="EMULATOR;PROGRAM" -DLIMIT=N -DOUTPUT=FILE
# -P bench_end_to_end.cmake`. It passes when the program exits with status 0, its report's verdict
# (its sieve's check of the list) is PASSED, and standard output ends with the line of primes.
execute_process(
  COMMAND ${BENCH} --limit ${LIMIT}
  OUTPUT_FILE "${OUTPUT}"
  ERROR_VARIABLE report
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}, report:\n${report}")
endif()
if(NOT report MATCHES "\nVerdict: [^\n]* PASSED\n")
  message(FATAL_ERROR "no PASSED verdict in the report:\n${report}")
endif()
file(READ "${OUTPUT}" printed)
if(NOT printed MATCHES "\n\\[[0-9 ]+\\]\n$")
  message(FATAL_ERROR "the last line of standard output is not the list of primes")
endif()
