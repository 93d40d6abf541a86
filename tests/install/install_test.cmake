# Installs the built tree into a fresh prefix and builds host/host.c against
# that prefix alone, once through pkg-config and once through
# find_package(qoxclient); both programs must run and print the version text.
# The schema must be installed whole (protoc compiles it from the installed
# folder alone), the debug info only by the "debug" component, at its build-id
# path, where gdb finds it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_DIR=... -DC_COMPILER=...
#         -DVERSION_TEXT=... -DSOVERSION=... -DSPLIT_DEBUG=ON|OFF
#         -DSCHEMA_DIR=<source schema folder> -DPROTOC=... -DGDB=... -P install_test.cmake
foreach(v BUILD_DIR WORK_DIR HOST_DIR C_COMPILER VERSION_TEXT SOVERSION SPLIT_DEBUG SCHEMA_DIR PROTOC)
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
if(SPLIT_DEBUG AND (out MATCHES "\\.debug_info" OR NOT out MATCHES "\\.gnu_debuglink"))
  message(FATAL_ERROR "the installed library should carry no debug info, only a link to ${real}.debug")
endif()

# A default install carries no debug info.
file(GLOB_RECURSE debug_files ${prefix}/*.debug)
if(debug_files)
  message(FATAL_ERROR "a default install should hold no debug file, found: ${debug_files}")
endif()

# The schema: the source folder's files, unchanged, and nothing but them
# needed to compile them.
set(proto_dir ${prefix}/share/qoxclient/proto)
file(GLOB sources RELATIVE ${SCHEMA_DIR} ${SCHEMA_DIR}/*.proto)
file(GLOB installed RELATIVE ${proto_dir} ${proto_dir}/*)
list(LENGTH sources n)
if(NOT n EQUAL 17 OR NOT sources STREQUAL installed)
  message(FATAL_ERROR "${proto_dir} should hold the 17 schema files ${sources}, holds: ${installed}")
endif()
foreach(f ${sources})
  run(${CMAKE_COMMAND} -E compare_files ${SCHEMA_DIR}/${f} ${proto_dir}/${f})
endforeach()
run(${PROTOC} --proto_path=${proto_dir} --descriptor_set_out=${WORK_DIR}/schema.pb ${sources})

# The debug component alone: one file, at lib/debug/.build-id/<2 hex>/<38 hex>.debug
# after the library's build id.
if(SPLIT_DEBUG)
  if(NOT GDB)
    message(FATAL_ERROR "install_test: gdb not found (scripts/install-deps.sh installs it)")
  endif()
  run(readelf -n ${libdir}/${real})
  if(NOT out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${real} has no build id:\n${out}")
  endif()
  set(debug_file ${prefix}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  set(build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component debug)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false ${prefix}/lib/debug/*)
  if(NOT debug_files STREQUAL debug_file)
    message(FATAL_ERROR "the debug component should install ${debug_file} alone, installed: ${debug_files}")
  endif()
  run(readelf -n -S -W ${debug_file})
  if(NOT out MATCHES "Build ID: ${build_id}" OR NOT out MATCHES "\\.debug_info")
    message(FATAL_ERROR "${debug_file} is not the debug info of ${real}:\n${out}")
  endif()
  # By build id alone: nothing lies beside the library for its debug link.
  run(${GDB} -nx -batch -iex "set debug-file-directory ${prefix}/lib/debug" -ex "info line VersionGo"
      ${libdir}/${real})
  if(NOT out MATCHES "client_exported_64bit\\.cpp")
    message(FATAL_ERROR "gdb found no line information for VersionGo:\n${out}")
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
run(pkg-config --variable=protodir qoxclient)
string(STRIP "${out}" pc_proto_dir)
get_filename_component(pc_proto_dir ${pc_proto_dir} REALPATH)
get_filename_component(real_proto_dir ${proto_dir} REALPATH)
if(NOT pc_proto_dir STREQUAL real_proto_dir)
  message(FATAL_ERROR "pkg-config's protodir is ${pc_proto_dir}, not ${proto_dir}")
endif()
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
