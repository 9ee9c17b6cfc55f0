# Compares the dynamic symbols that the engine library defines with the list
# of exported names in bpi/exports.txt (one name a line). Run by CTest with
# -DLIBRARY=... -DEXPECTED=... -DNM=...
execute_process(
  COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(actual "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; version-script nodes such as "A ZQ..." are not symbols of ours.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND actual "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exports differ from bpi/exports.txt\n  not exported: ${missing}\n  not listed: ${extra}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported names match bpi/exports.txt")
