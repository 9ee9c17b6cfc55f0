# Runs one fuzz target for a bounded time: cmake -DTARGET=... -DSEEDS=...
# -DWORK=... -DSECONDS=... -DMAX_LEN=... -P run_target.cmake
#
# The seed corpus is read, never written: new inputs go to WORK/corpus, made
# empty first, and a crash, leak or timeout leaves its input in
# WORK/artifacts. A run that finds one fails.
foreach(variable TARGET SEEDS WORK SECONDS MAX_LEN)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_target.cmake needs -D${variable}=")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${TARGET}
    -seed=1
    -max_total_time=${SECONDS}
    -max_len=${MAX_LEN}
    -timeout=10
    -rss_limit_mb=2048
    -malloc_limit_mb=512
    -print_final_stats=1
    -artifact_prefix=${WORK}/artifacts/
    ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB found ${WORK}/artifacts/*)
  message(FATAL_ERROR "${TARGET} failed (${result}); inputs: ${found}")
endif()
