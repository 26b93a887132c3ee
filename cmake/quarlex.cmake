set(QL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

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
  # ThreadSanitizer slows every test several times over; so do its limits.
  if(QUARLEX_TSAN)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
  endif()
  # A test that GoogleTest skipped shows as skipped, not passed. A binary run
  # whole is skipped only when its output ends with the list of skipped tests,
  # so that a failure beside a skip still fails it.
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${A_TIMEOUT}
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

# ql_embed(NAME DIR <directory> SYMBOL <function>)
#   Builds every file below <directory> (relative to the current source
#   directory) into a static library NAME that defines
#   `const quarlex::embed::FS& quarlex::embed::<function>()` (internal/embed/
#   embed.h): a read-only tree of the files, paths relative to the directory.
#   Editing a file rebuilds the library; adding or removing one is picked up
#   at the next build through the glob.
function(ql_embed name)
  cmake_parse_arguments(A "" "DIR;SYMBOL" "" ${ARGN})
  get_filename_component(dir ${A_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DSYMBOL=${A_SYMBOL}
            -P ${QL_CMAKE_DIR}/embed.cmake
    DEPENDS ${files} ${QL_CMAKE_DIR}/embed.cmake
    COMMENT "Embedding ${A_DIR} as ${A_SYMBOL}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC internal_embed)
endfunction()

# The S-box tables of Groestl and of the RandomX AES rounds are computed by
# constexpr functions at compile time. clang stops constant evaluation after
# 1,048,576 steps by default, which these tables exceed (g++'s own limit is far
# higher); once every directory is read, those two libraries get a limit that
# fits them when the compiler is clang.
function(ql_constexpr_steps)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  foreach(t pow_groestl pow_randomx)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -fconstexpr-steps=100000000)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ql_constexpr_steps)
