# vorda_library(<name> [EXCLUDE file...]): a static library of every .cpp in the
# current directory, so that adding a module needs no edit here.
function(vorda_library name)
  cmake_parse_arguments(VL "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${VL_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    # A directory without modules yet still yields a linkable target.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "")
    endif()
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
endfunction()

# vorda_tests(<dir>): one GoogleTest program per tests/<dir>/*_test.cpp.
function(vorda_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(exe ${dir}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(${exe} vordad)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "VORDA_TEST_SRCDIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
