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
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
