# Included by src/capi (the shared library's folder: build steps can only be
# attached to a target there). What `cmake --install` puts in place for a host project:
#   <libdir>/libqoxclient.so.<major.minor.patch>, its SONAME link
#     libqoxclient.so.<major> and the link libqoxclient.so;
#   <includedir>/qox_client.h (the twelve client functions) and qox_cvbind.h
#     (the image wrapper layer);
#   <libdir>/pkgconfig/qoxclient.pc;
#   <libdir>/cmake/qoxclient/ (find_package(qoxclient): qoxclient::qoxclient);
#   <datadir>/qoxclient/proto/: the schema the requests and replies are messages of.
# With separate debug info, the component "debug", left out of a default install
# (cmake --install <build> --component debug), puts it at
#   lib/debug/.build-id/<first two hex digits of the build id>/<the rest>.debug.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A host links against the major version: the SONAME changes only when the
# C interface breaks.
set_target_properties(qoxclient PROPERTIES
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/include/qox_client.h;${PROJECT_SOURCE_DIR}/include/qox_cvbind.h")
target_include_directories(qoxclient INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# RelWithDebInfo compiles everything with -g, which makes the shared library
# some forty times larger than its code. Its debug info moves to a file of its
# own, which debuggers find by the library's build id (installed) or through the
# .gnu_debuglink section (beside the library in the build tree). Debug builds
# keep it inline (they are for debugging, and the sanitizer trees symbolize
# from it).
set(qox_split_debug OFF)
if(QOX_SEPARATE_DEBUG_INFO AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "QOX_SEPARATE_DEBUG_INFO needs objcopy (binutils)")
  endif()
  set(qox_split_debug ON)
  # The toolchain's default on Debian, but the installed path depends on it.
  target_link_options(qoxclient PRIVATE LINKER:--build-id)
  add_custom_command(TARGET qoxclient POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:qoxclient> $<TARGET_FILE_NAME:qoxclient>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=$<TARGET_FILE_NAME:qoxclient>.debug
            $<TARGET_FILE_NAME:qoxclient>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:qoxclient>
    COMMENT "Moving the debug info of libqoxclient.so to $<TARGET_FILE_NAME:qoxclient>.debug"
    VERBATIM)
endif()

install(TARGETS qoxclient EXPORT qoxclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(qox_split_debug)
  # The build id is known only once the library is linked: read at install time.
  if(NOT CMAKE_READELF)
    message(FATAL_ERROR "QOX_SEPARATE_DEBUG_INFO needs readelf (binutils)")
  endif()
  install(CODE "set(qox_library \"$<TARGET_FILE:qoxclient>\")
set(qox_readelf \"${CMAKE_READELF}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/QoxInstallDebug.cmake\")"
    COMPONENT debug EXCLUDE_FROM_ALL)
endif()

# The schema, as compiled into the library.
get_target_property(qox_schema OrvaneMessages SOURCES)
list(FILTER qox_schema INCLUDE REGEX "\\.proto$")
set(qox_proto_dir ${CMAKE_INSTALL_DATADIR}/qoxclient/proto)
install(FILES ${qox_schema} DESTINATION ${qox_proto_dir})

set(qox_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qoxclient)
install(EXPORT qoxclientTargets NAMESPACE qoxclient:: DESTINATION ${qox_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qoxclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qoxclientConfig.cmake INSTALL_DESTINATION ${qox_cmake_dir} PATH_VARS qox_proto_dir)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qoxclientConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qoxclientConfig.cmake ${PROJECT_BINARY_DIR}/qoxclientConfigVersion.cmake
  DESTINATION ${qox_cmake_dir})

# pkg-config: paths relative to the prefix the file is installed under, so a
# relocated tree (DESTDIR, a copied prefix) still resolves.
file(RELATIVE_PATH qox_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" qox_pc_to_prefix "${qox_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qoxclient.pc.in ${PROJECT_BINARY_DIR}/qoxclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qoxclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
