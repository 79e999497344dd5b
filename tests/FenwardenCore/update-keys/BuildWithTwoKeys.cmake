# cmake -DKAVRI_SOURCE_DIR=... -DBINARY=... -DGENERATOR=... -DCXX=... -P BuildWithTwoKeys.cmake
# Configures and builds the update keys with a setting of two keys, as one
# passes it on the command line, and checks that the program holds both whole.
set(first "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+first/key+A==")
set(second "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+second/key/B=")
file(REMOVE_RECURSE "${BINARY}")

function(check result output what)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()

# Called directly: passing the arguments through a function would split the
# setting at its semicolon before cmake ever sees it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${KAVRI_SOURCE_DIR}/tests/FenwardenCore/update-keys" -B "${BINARY}" -G "${GENERATOR}"
          "-DCMAKE_CXX_COMPILER=${CXX}" "-DKAVRI_SOURCE_DIR=${KAVRI_SOURCE_DIR}"
          "-DKAVRI_UPDATE_PUBLIC_KEYS=${first};${second}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
check("${result}" "${output}" "configuring")
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
check("${result}" "${output}" "building")
execute_process(COMMAND "${BINARY}/print_update_keys" RESULT_VARIABLE result OUTPUT_VARIABLE output)
check("${result}" "${output}" "running")
if(NOT output STREQUAL "${first}\n${second}\n")
  message(FATAL_ERROR "the program holds these keys:\n${output}")
endif()
