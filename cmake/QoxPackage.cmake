# qox_package(<name> DEPS <public deps...> [PRIVATE_DEPS <deps...>] [TEST_LIBS <libs...>] [TEST_LABELS <labels...>]
#             [UNLABELLED_TESTS <test file stems...>] [SUPPRESSED_TESTS <regex> SUPPRESSIONS <set>]
#             [TEST_PREFIX <prefix>])
# One static library per package folder from every .cpp in it (tests excluded),
# and one test executable per *_test.cpp beside it. UNLABELLED_TESTS get no
# TEST_LABELS (e.g. window tests, which the ThreadSanitizer tree leaves out).
# Tests whose file name matches SUPPRESSED_TESTS use the sanitizer suppression
# set SUPPRESSIONS (see qox_add_test). Tests are named <TEST_PREFIX>_<file stem>;
# the prefix defaults to the package name (a sub-package names its parent).
function(qox_package name)
  cmake_parse_arguments(P "" "SUPPRESSED_TESTS;SUPPRESSIONS;TEST_PREFIX" "DEPS;PRIVATE_DEPS;TEST_LIBS;TEST_LABELS;UNLABELLED_TESTS" ${ARGN})
  if(NOT P_TEST_PREFIX)
    set(P_TEST_PREFIX ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    set(labels ${P_TEST_LABELS})
    if(n IN_LIST P_UNLABELLED_TESTS)
      set(labels)
    endif()
    set(supp)
    if(P_SUPPRESSED_TESTS AND n MATCHES "${P_SUPPRESSED_TESTS}")
      set(supp SUPPRESSIONS ${P_SUPPRESSIONS})
    endif()
    qox_add_test(NAME ${P_TEST_PREFIX}_${n} SOURCES ${t} LIBS ${name} ${P_TEST_LIBS} LABELS ${labels} ${supp})
  endforeach()
endfunction()
