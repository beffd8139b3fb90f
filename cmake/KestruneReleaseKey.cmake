# The release signing key compiled into a program: a source file defining
# kestrune::api::embeddedReleaseKey() with the exact text of the key file.

function(kestrune_release_key_source keyfile out)
  file(READ ${keyfile} key)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${keyfile})
  string(REPLACE "\\" "\\\\" key "${key}")
  string(REPLACE "\"" "\\\"" key "${key}")
  string(REPLACE "\n" "\\n" key "${key}")
  file(CONFIGURE OUTPUT ${out} CONTENT
    "#include \"api/releasekey.h\"\n\nstd::string_view kestrune::api::embeddedReleaseKey() { return \"${key}\"; }\n" @ONLY)
endfunction()

# A key pair of this build tree for the tests, made once with openssl: the
# private key's PEM file and the source embedding its public half.
function(kestrune_test_release_key pem_var source_var)
  set(pem ${CMAKE_BINARY_DIR}/test-release-key.pem)
  set(pub ${CMAKE_BINARY_DIR}/test-release-key.pub)
  if(NOT EXISTS ${pem})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${pem} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test release key")
    endif()
  endif()
  execute_process(COMMAND openssl pkey -in ${pem} -pubout -outform DER
    COMMAND tail -c 32
    COMMAND openssl base64 -A
    OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR b64 STREQUAL "")
    message(FATAL_ERROR "openssl could not read the test release key")
  endif()
  file(CONFIGURE OUTPUT ${pub} CONTENT "${b64}\n" @ONLY)
  kestrune_release_key_source(${pub} ${CMAKE_BINARY_DIR}/test_release_key.cpp)
  set(${pem_var} ${pem} PARENT_SCOPE)
  set(${source_var} ${CMAKE_BINARY_DIR}/test_release_key.cpp PARENT_SCOPE)
endfunction()
