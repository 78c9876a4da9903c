# vesk_library(<name> SOURCES ... [DEPS <component> ...] [LIBS <target> ...])
# A component library `vesk_<name>`. DEPS names other components (without the
# vesk_ prefix); LIBS names outside targets or libraries as they are.
function(vesk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(vesk_${name} STATIC ${ARG_SOURCES})
  list(TRANSFORM ARG_DEPS PREPEND vesk_)
  target_link_libraries(vesk_${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
endfunction()

# vesk_test(<name> SOURCES ... [DEPS ...] [LIBS ...] [TIMEOUT s] [LABELS ...])
# One GoogleTest binary registered as one CTest test.
function(vesk_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  list(TRANSFORM ARG_DEPS PREPEND vesk_)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${ARG_LIBS}
                        GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
