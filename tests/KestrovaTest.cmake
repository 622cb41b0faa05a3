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
