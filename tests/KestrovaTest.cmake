# Qt's test library puts the absolute build and source folders into every
# test's compile line, for QFINDTESTDATA, which no test here uses. Such a line
# differs in every checkout, so the compiler cache could never serve a test
# file to a fresh clone or another worktree; here both are ".".
set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS
  "QT_TESTLIB_LIB;QT_TESTCASE_BUILDDIR=\".\";QT_TESTCASE_SOURCEDIR=\".\"")

# kestrova_add_test(NAME name SOURCES ... LIBS ... [ENV VAR=value ...] [LABELS ...]
#                   [RUNNER command ...])
# RUNNER runs the test binary inside it, e.g. a private desktop session.
function(kestrova_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ENV;LABELS;RUNNER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kestrova_test_support Qt6::Test)
  add_test(NAME ${T_NAME} COMMAND ${T_RUNNER} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
