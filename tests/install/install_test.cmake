# Installs the built tree into a fresh prefix and builds host/host.c against
# that prefix alone, once through pkg-config and once through
# find_package(qoxclient); both programs must run and print the version text.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_DIR=... -DC_COMPILER=...
#         -DVERSION_TEXT=... -DSOVERSION=... -DSPLIT_DEBUG=ON|OFF -P install_test.cmake
foreach(v BUILD_DIR WORK_DIR HOST_DIR C_COMPILER VERSION_TEXT SOVERSION SPLIT_DEBUG)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_test: ${v} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The GNU layout: lib, or lib/<multiarch> under /usr only.
file(GLOB pcs ${prefix}/lib*/pkgconfig/qoxclient.pc ${prefix}/lib*/*/pkgconfig/qoxclient.pc)
list(LENGTH pcs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one installed qoxclient.pc, found: ${pcs}")
endif()
get_filename_component(libdir ${pcs} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)

# libqoxclient.so -> libqoxclient.so.<major> -> the versioned file.
foreach(f libqoxclient.so libqoxclient.so.${SOVERSION})
  if(NOT IS_SYMLINK ${libdir}/${f})
    message(FATAL_ERROR "${libdir}/${f} is not a link")
  endif()
endforeach()
file(READ_SYMLINK ${libdir}/libqoxclient.so.${SOVERSION} real)
foreach(f ${prefix}/include/qox_client.h ${prefix}/include/qox_cvbind.h ${libdir}/${real}
          ${libdir}/cmake/qoxclient/qoxclientConfig.cmake)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run(readelf -d -S -W ${libdir}/${real})
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[libqoxclient\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "the library's SONAME is not libqoxclient.so.${SOVERSION}:\n${out}")
endif()
if(SPLIT_DEBUG)
  if(out MATCHES "\\.debug_info" OR NOT out MATCHES "\\.gnu_debuglink" OR NOT EXISTS ${libdir}/${real}.debug)
    message(FATAL_ERROR "the installed library should carry no debug info, only a link to ${real}.debug")
  endif()
endif()

function(check_host program)
  run(readelf -d ${program})
  if(NOT out MATCHES "\\(NEEDED\\)[^\n]*\\[libqoxclient\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "${program} does not need libqoxclient.so.${SOVERSION}:\n${out}")
  endif()
  # No LD_LIBRARY_PATH: the run path written at link time finds the library.
  run(${program})
  string(FIND "${out}" " version ${VERSION_TEXT} " at)
  if(at EQUAL -1 OR NOT out MATCHES "^QOX Client " OR NOT out MATCHES "image wrapper: ok")
    message(FATAL_ERROR "${program} printed:\n${out}")
  endif()
  message(STATUS "${program}:\n${out}")
endfunction()

# pkg-config, as a Makefile-driven host would.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs qoxclient)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${HOST_DIR}/host.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/host_pkgconfig)
check_host(${WORK_DIR}/host_pkgconfig)

# CMake's find_package, the installed prefix the only hint.
unset(ENV{PKG_CONFIG_PATH})
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/host-build -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host-build)
check_host(${WORK_DIR}/host-build/qox_host)
