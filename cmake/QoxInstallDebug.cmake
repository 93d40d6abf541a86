# Run by `cmake --install <build> --component debug` with qox_library (the
# built library) and qox_readelf set. Puts the library's debug file where
# Debian's debug packages put theirs, under <prefix>/lib/debug/.build-id/ by
# build id, which gdb looks up under its debug-file-directory.
execute_process(COMMAND ${qox_readelf} -n ${qox_library} RESULT_VARIABLE rc OUTPUT_VARIABLE notes ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "no build id in ${qox_library}: ${err}")
endif()
file(INSTALL ${qox_library}.debug DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}
     RENAME ${CMAKE_MATCH_2}.debug PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
