# qox_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SUPPRESSIONS <set>])
# One GoogleTest executable registered with CTest. Label "concurrency" marks the
# tests that CI also runs under ThreadSanitizer. SUPPRESSIONS names a set of
# sanitizer suppression files, tests/sanitizers/{lsan,tsan}-<set>.supp, that
# these tests use in place of the general lsan.supp/tsan.supp (a sanitizer
# reads one file; the option given last wins, so it is appended to what
# scripts/test-all.sh sets).
function(qox_add_test)
  if(NOT QOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;SUPPRESSIONS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if("concurrency" IN_LIST T_LABELS)
    # The ThreadSanitizer tree builds only this target's dependencies.
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${T_NAME})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # Where generated test material lives (the Python schema modules: py_schema).
  target_compile_definitions(${T_NAME} PRIVATE QOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props ENVIRONMENT "QOX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # One modification per tree: gtest_discover_tests passes a property's value
  # on as a single string.
  set(supp ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  if(T_SUPPRESSIONS AND QOX_SANITIZE STREQUAL "address")
    # Full stacks at allocation (frame-pointer unwinding stops in libraries
    # built without frame pointers), so suppressions can name the function.
    list(APPEND props ENVIRONMENT_MODIFICATION
         "LSAN_OPTIONS=string_append::suppressions=${supp}/lsan-${T_SUPPRESSIONS}.supp:fast_unwind_on_malloc=0")
  elseif(T_SUPPRESSIONS AND QOX_SANITIZE STREQUAL "thread")
    list(APPEND props ENVIRONMENT_MODIFICATION
         "TSAN_OPTIONS=string_append::suppressions=${supp}/tsan-${T_SUPPRESSIONS}.supp")
  endif()
  # Under a sanitizer a WebRTC pipeline runs many times slower and starts
  # threads of its own; such tests count as several of ctest's parallel jobs,
  # so fewer of them share the machine and their negotiation stays within its
  # time limits.
  if(T_SUPPRESSIONS STREQUAL "rtc" AND QOX_SANITIZE STREQUAL "thread")
    list(APPEND props PROCESSORS 4)
  elseif(T_SUPPRESSIONS STREQUAL "rtc" AND QOX_SANITIZE)
    list(APPEND props PROCESSORS 2)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
