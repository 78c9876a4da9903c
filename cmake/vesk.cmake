# Layering. Every component is a unit (`files`; a service area is
# `server/<area>`, the service object `server`) defined bottom up: its DEPS
# name units defined before it, and its code may include only headers of
# itself and of what its DEPS reach, all the way down. src/CMakeLists.txt
# lists the layers and sets each unit's layer before any is defined, so a
# refused include can say whether it runs upward, sideways or to a unit below
# that the line does not name.

# The unit a rooted include belongs to ("" for none of ours).
function(vesk_unit_of path out)
  set(unit "")
  if(path MATCHES "^server/([a-z0-9_]+)/[^/]+$")
    set(unit "server/${CMAKE_MATCH_1}")
  elseif(path MATCHES "^([a-z0-9_]+)/")
    get_property(known GLOBAL PROPERTY vesk_layer_${CMAKE_MATCH_1} SET)
    if(known)
      set(unit ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${unit} PARENT_SCOPE)
endfunction()

# vesk_define_unit(<unit> [DEPS <unit> ...] [PUBLIC <header> ...])
# Records what <unit> may reach; PUBLIC limits which of its headers other
# units may include (all when empty).
function(vesk_define_unit unit)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC" ${ARGN})
  string(REPLACE "/" "." key ${unit})
  get_property(layered GLOBAL PROPERTY vesk_layer_${key} SET)
  if(NOT layered)
    message(FATAL_ERROR "layering: ${unit} is on no layer of src/CMakeLists.txt")
  endif()
  set(allowed ${unit})
  foreach(dep IN LISTS ARG_DEPS)
    string(REPLACE "/" "." depkey ${dep})
    get_property(defined GLOBAL PROPERTY vesk_allowed_${depkey} SET)
    if(NOT defined)
      message(FATAL_ERROR "layering: ${unit} names ${dep} in DEPS, which is not defined before it "
                          "(units are defined bottom up, in the order of src/CMakeLists.txt)")
    endif()
    get_property(below GLOBAL PROPERTY vesk_allowed_${depkey})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY vesk_allowed_${key} ${allowed})
  set_property(GLOBAL PROPERTY vesk_public_${key} ${ARG_PUBLIC})
endfunction()

# vesk_check_includes(<unit> FILES <file> ... [EXTRA <unit> ...] [ASSEMBLY])
# Fails the configure on every include in FILES of a unit that <unit> (with
# EXTRA, and the test support for test files) may not use, of a header
# another unit keeps to itself (ASSEMBLY: the object that puts those units
# together may), or on a bare include that names a file of another folder
# and none beside the one including it.
function(vesk_check_includes unit)
  cmake_parse_arguments(ARG "ASSEMBLY" "" "FILES;EXTRA" ${ARGN})
  string(REPLACE "/" "." key ${unit})
  get_property(allowed GLOBAL PROPERTY vesk_allowed_${key})
  get_property(mine GLOBAL PROPERTY vesk_layer_${key})
  foreach(extra IN LISTS ARG_EXTRA)
    string(REPLACE "/" "." extrakey ${extra})
    get_property(below GLOBAL PROPERTY vesk_allowed_${extrakey})
    list(APPEND allowed ${extra} ${below})
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${f})
    get_filename_component(dir ${f} DIRECTORY)
    get_filename_component(base ${f} NAME)
    set(test OFF)
    if(base MATCHES "(_test\\.cpp|testing\\.h|test_fixture\\.h|testutil\\.h)$")
      set(test ON)
    endif()
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(inc ${CMAKE_MATCH_1})
      if(NOT inc MATCHES "/")
        # A bare name is a file beside this one; one that only another
        # folder holds reads as that folder's to anyone but the compiler.
        if(NOT EXISTS ${dir}/${inc})
          file(GLOB_RECURSE elsewhere ${CMAKE_SOURCE_DIR}/src/${inc} ${CMAKE_SOURCE_DIR}/src/*/${inc})
          if(elsewhere)
            message(SEND_ERROR "layering: ${shown} includes \"${inc}\", which is not beside it; "
                                "write the path from src/ (other files of that name: ${elsewhere})")
          endif()
        endif()
        continue()
      endif()
      if(test AND inc MATCHES "^(support|fakes)/")
        continue()
      endif()
      vesk_unit_of(${inc} target)
      if(NOT target OR target IN_LIST allowed OR (test AND target STREQUAL "testkit"))
        if(target AND NOT target STREQUAL unit AND NOT ARG_ASSEMBLY)
          string(REPLACE "/" "." tkey ${target})
          get_property(public GLOBAL PROPERTY vesk_public_${tkey})
          get_filename_component(header ${inc} NAME)
          if(public AND NOT header IN_LIST public)
            message(SEND_ERROR "layering: ${shown} includes \"${inc}\", a header ${target} keeps to itself; "
                                "its public ones: ${public}")
          endif()
        endif()
        continue()
      endif()
      string(REPLACE "/" "." tkey ${target})
      get_property(theirs GLOBAL PROPERTY vesk_layer_${tkey})
      get_property(defined GLOBAL PROPERTY vesk_allowed_${tkey} SET)
      if(theirs GREATER mine OR NOT defined)
        set(why "${target} stands above ${unit} (an include that runs upward)")
      elseif(theirs EQUAL mine)
        set(why "${target} stands beside ${unit} on its layer and the DEPS of ${unit} do not reach it (a sideways include)")
      else()
        set(why "${target} is below ${unit} but not declared in the DEPS of ${unit}")
      endif()
      message(SEND_ERROR "layering: ${shown} includes \"${inc}\": ${why}. ${unit} may use: ${allowed}")
    endforeach()
  endforeach()
endfunction()

# vesk_library(<name> SOURCES ... [DEPS <component> ...] [LIBS <target> ...] [PUBLIC <header> ...])
# A component library `vesk_<name>`. DEPS names other components (without the
# vesk_ prefix); LIBS names outside targets or libraries as they are; PUBLIC,
# when given, the only headers other components may include. Every source and
# header of the component's folder is held to its DEPS.
function(vesk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS;PUBLIC" ${ARGN})
  # Test support under tests/ stands on no layer.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/src/")
    vesk_define_unit(${name} DEPS ${ARG_DEPS} PUBLIC ${ARG_PUBLIC})
    file(GLOB_RECURSE code CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    vesk_check_includes(${name} FILES ${code})
  endif()
  add_library(vesk_${name} ${VESK_LIB_KIND} ${ARG_SOURCES})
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

# vesk_component(<name> [DEPS ...] [LIBS ...] [TEST_LIBS ...] [PUBLIC <header> ...])
# For folders shared by several files' owners: the library is every .cpp of the
# folder but *_test.cpp, and the test binary `<name>_test` is every *_test.cpp.
function(vesk_component name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LIBS;TEST_LIBS;PUBLIC" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(srcs ${all})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(NOT srcs)
    return()  # a folder whose first file is not written yet
  endif()
  vesk_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} LIBS ${ARG_LIBS} PUBLIC ${ARG_PUBLIC})
  if(tests)
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 300)
    endif()
    vesk_test(${name}_test SOURCES ${tests} DEPS ${name} LIBS ${ARG_TEST_LIBS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# Tests that start Chromium, Xvfb or GTK take one of the four slots of the
# `browser` resource (tests/ctest-resources.json, which scripts/test.sh hands
# to ctest): more side by side starve each other's waits on a loaded machine.
function(vesk_holds_browser)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "browser:1")
endfunction()
