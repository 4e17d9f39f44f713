# Helpers shared by every area of the cross build.

# The folder a user copies to Windows: the program, the components, config.ini, ranvik/, ioc/.
set(APTSWEEP_OUT ${CMAKE_BINARY_DIR}/out CACHE PATH "Output folder of everything that ships")
# Test programs land here, apart from what ships.
set(APTSWEEP_TEST_BIN ${CMAKE_BINARY_DIR}/testbin)
# Native build folder (engine fuzzers), made by scripts/test before the cross build.
set(APTSWEEP_NATIVE_BIN "" CACHE PATH "Folder of the native fuzz targets")

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
# Static runtime: no mingw DLL beside the program.
add_link_options(-static -static-libgcc -static-libstdc++)

# aptsweep_ship(<target>): put a shipped executable or DLL in the output folder.
function(aptsweep_ship target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${APTSWEEP_OUT}
    LIBRARY_OUTPUT_DIRECTORY ${APTSWEEP_OUT})
endfunction()

# aptsweep_copy_to_out(<name> <files-or-dirs...> [DEST sub]): copy data files into the output folder
# at build time.
function(aptsweep_copy_to_out name)
  cmake_parse_arguments(A "" "DEST" "FILES;DIRS" ${ARGN})
  set(dest ${APTSWEEP_OUT})
  if(A_DEST)
    set(dest ${APTSWEEP_OUT}/${A_DEST})
  endif()
  set(cmds)
  foreach(f IN LISTS A_FILES)
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${dest}/)
  endforeach()
  foreach(d IN LISTS A_DIRS)
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy_directory ${d} ${dest})
  endforeach()
  add_custom_target(${name} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
    ${cmds}
    COMMENT "Copying ${name} to the output folder")
endfunction()

# aptsweep_test(<name> SOURCES ... [LIBS ...] [LABELS unit|e2e] [TIMEOUT s] [ENV k=v ...]
#               [LOCK resource] [NO_GTEST_MAIN])
# A Windows test program run under Wine by ctest; GoogleTest's main unless NO_GTEST_MAIN.
function(aptsweep_test name)
  cmake_parse_arguments(A "NO_GTEST_MAIN" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE gtest ${A_LIBS})
  else()
    target_link_libraries(${name} PRIVATE gtest gtest_main ${A_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${APTSWEEP_TEST_BIN})
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS} WORKING_DIRECTORY ${APTSWEEP_TEST_BIN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "APTSWEEP_OUT=${APTSWEEP_OUT};APTSWEEP_SRC=${CMAKE_SOURCE_DIR};APTSWEEP_FEEDS=${APTSWEEP_SHARED_FEEDS};${A_ENV}")
  if(A_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${A_LOCK})
  endif()
endfunction()

# aptsweep_main_window_test(<name> SOURCES ... [TIMEOUT s] [DEPENDS targets...])
# A test that runs the real main window in process: the program's images come with its resource
# script, and the skin manager is the test build beside the test programs (with the stand-in engine
# where that is built already).
function(aptsweep_main_window_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPENDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  aptsweep_test(${name} SOURCES ${A_SOURCES} ${CMAKE_SOURCE_DIR}/src/app/aptsweep.rc
    LIBS aptsweep_main LOCK gui TIMEOUT ${A_TIMEOUT})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/skin/ranvik/images)
  foreach(dep qskinmgr_test fake_zqnioc ${A_DEPENDS})
    if(TARGET ${dep})
      add_dependencies(${name} ${dep})
    endif()
  endforeach()
endfunction()

# aptsweep_add_test_needing_dir(<name> DIR <folder> COMMAND <cmd> [args...]): a test that reads
# a folder a fresh clone may not have. Without the folder ctest reports it as skipped (exit 77
# from scripts/needs-dir, with the reason in its output, which scripts/test prints); never
# failed, never passed without running.
function(aptsweep_add_test_needing_dir name)
  cmake_parse_arguments(A "" "DIR" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/needs-dir ${A_DIR} -- ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# aptsweep_version_resource(<target> <file name> <description>): the project's version as the
# target's version resource, which Windows shows in a file's properties and the console's
# --version reads from the engine.
function(aptsweep_version_resource target name description)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(APTSWEEP_RC_FILETYPE VFT_DLL)
  else()
    set(APTSWEEP_RC_FILETYPE VFT_APP)
  endif()
  set(APTSWEEP_RC_NAME ${name})
  set(APTSWEEP_RC_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
endfunction()
