# ql_library(NAME SRCS <sources...> DEPS <targets...>)
#   One library per directory. Without sources it is an interface library.
function(ql_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY QL_ALL_LIBS ${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# ql_test(NAME SRCS <sources...> DEPS <targets...> [WHOLE] [TIMEOUT seconds])
#   A GoogleTest binary registered with CTest. By default every test case is
#   its own CTest entry (they run in parallel); WHOLE registers the binary as a
#   single entry, for suites that share an expensive fixture.
function(ql_test name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()
