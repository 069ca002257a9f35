# Warnings for the project's own targets.
function(vm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt, in name order, so a new
# feature folder joins the build without touching its parent.
function(vm_add_subdirs_if_present dir)
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# vm_library(name SOURCES ... LIBS ... [PRIVATE_LIBS ...]): a static library of the project with
# src/ on the include path. LIBS are what its headers expose; PRIVATE_LIBS what only its sources
# use (a static library still passes them on to the link, but not to its users' compiles).
function(vm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vm_warnings(${name})
endfunction()

# Test code is compiled without optimisation and with line tables only: tests need no speed of
# their own (the libraries under test keep the build type's flags), and optimising GoogleTest's,
# Beast's and the JSON library's templates costs a test unit about twice the time and memory.
set(VM_TEST_ONLY_OPTIONS -O0 -g1)

# vm_test(name SOURCES ... LIBS ...): one GoogleTest executable registered with ctest.
function(vm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${name} PRIVATE ${VM_TEST_ONLY_OPTIONS})
  vm_warnings(${name})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Tests on the shared display take turns: windows of one test must not cover another's.
  if("xvfb" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK x11display)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# vm_test_library(name SOURCES ... LIBS ...): a static library of test support, compiled like
# the tests, with src/ and tests/ on the include path.
function(vm_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${VM_TEST_ONLY_OPTIONS})
  vm_warnings(${name})
endfunction()

# vm_tests_per_file(LIBS ...): one vm_test program per test_*.cpp file of the calling folder,
# named after the file.
function(vm_tests_per_file)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(test_source IN LISTS sources)
    get_filename_component(test_name ${test_source} NAME_WE)
    vm_test(${test_name} SOURCES ${test_source} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
