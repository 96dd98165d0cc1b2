# qv_package(<name> SOURCES ... [DEPS ...])
#   Builds the static library qv_<name> from internal/<name>. DEPS are other
#   packages (by short name) or imported targets it links publicly.
function(qv_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "::")
      target_link_libraries(qv_${name} PUBLIC ${dep})
    else()
      target_link_libraries(qv_${name} PUBLIC qv_${dep})
    endif()
  endforeach()
endfunction()

# qv_discover_tests(<target> [gtest_discover_tests arguments ...])
#   Registers a GoogleTest binary's tests with CTest. Each needs the
#   qv_test_processes fixture, whose clean-up test (tests/leftovers.cc) runs
#   after them all and fails on any process a test left running.
function(qv_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} ${ARG_UNPARSED_ARGUMENTS}
    PROPERTIES ${ARG_PROPERTIES} FIXTURES_REQUIRED qv_test_processes)
endfunction()

# qv_trust_test_keys(<target> ...)
#   The programs verify with the tests' keys (tests/testdata) instead of the
#   release keys: whatever links the updater links exactly one key library
#   (internal/updater/CMakeLists.txt), chosen by this property.
function(qv_trust_test_keys)
  set_property(TARGET ${ARGN} PROPERTY QV_TEST_KEYS ON)
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...])
#   One GoogleTest binary per package, registered with CTest. Tests run with
#   the package folder as working directory so testdata/ is found.
function(qv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "::")
      target_link_libraries(${name}_test PRIVATE ${dep})
    else()
      target_link_libraries(${name}_test PRIVATE qv_${dep})
    endif()
  endforeach()
  target_compile_definitions(${name}_test PRIVATE QV_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  qv_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# qv_embed(<target> NS <namespace> FUNC <function> PAIRS <name>=<path> ...)
#   Compiles the files into <target> as a map from name to bytes, returned by
#   <namespace>::<function>(); regenerated when any file changes.
function(qv_embed target)
  cmake_parse_arguments(ARG "" "NS;FUNC" "PAIRS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNC}_embedded.cc)
  set(deps "")
  foreach(pair IN LISTS ARG_PAIRS)
    string(FIND "${pair}" "=" eq)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 path)
    list(APPEND deps ${path})
  endforeach()
  string(JOIN "|" pairs_arg ${ARG_PAIRS})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ARG_NS} -DFUNC=${ARG_FUNC} "-DPAIRS=${pairs_arg}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
