# Shared build helpers for every module.

set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wconversion
    -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNINGS -Werror)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
endif()

# The adb the app ships in its platform-tools folder and every test runs: the
# private adb 34 that scripts/setup unpacks, else the adb on PATH.
if(WIN32)
  set(ORVANE_PRIVATE_ADB "")  # the app's platform-tools\adb.exe is the stand-in (tools/adb-standin)
  set(ORVANE_ADB "")
elseif(EXISTS ${CMAKE_SOURCE_DIR}/.deps/platform-tools/adb)
  set(ORVANE_PRIVATE_ADB ${CMAKE_SOURCE_DIR}/.deps/platform-tools/adb)
  set(ORVANE_ADB ${ORVANE_PRIVATE_ADB})
else()
  set(ORVANE_PRIVATE_ADB "")
  find_program(ORVANE_SYSTEM_ADB adb)
  set(ORVANE_ADB ${ORVANE_SYSTEM_ADB})
endif()

# Under the address sanitizer (the asan preset) the leak checker skips leaks
# that lie wholly inside system libraries (fonts, D-Bus, GLib, the web engine);
# cmake/lsan-suppressions.txt names only such libraries' functions.
set(ORVANE_SANITIZER_TEST_ENV "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(ORVANE_SANITIZER_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-suppressions.txt")
endif()

# orvane_sanitizer_test_env(TEST [WINDOW]): the leak checker's settings for one
# test; WINDOW (tests that open GTK windows) records whole allocation stacks,
# through system libraries built without frame pointers, so that the
# suppressions can name the system function a leak comes from.
function(orvane_sanitizer_test_env test)
  if(ORVANE_SANITIZER_TEST_ENV)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${ORVANE_SANITIZER_TEST_ENV}")
    if("WINDOW" IN_LIST ARGN)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
    endif()
  endif()
endfunction()

# Every module and test program is recorded (kind, name, folder, sources, libs)
# for the layer check (cmake/check_layers.py), which the build_layers test runs.
function(orvane_record_layers kind name sources libs)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(files "")
  foreach(source ${sources})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${full})
    list(APPEND files ${relative})
  endforeach()
  string(JOIN "," files ${files})
  string(JOIN "," libs ${libs})
  set_property(GLOBAL APPEND_STRING PROPERTY ORVANE_LAYER_RECORDS "${kind}|${name}|${folder}|${files}|${libs}\n")
endfunction()

# orvane_module(NAME [SOURCES ...] [LIBS ...]): a static library whose public
# headers are reached as "area/module/header.h" from the source root.
function(orvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  orvane_record_layers(module ${name} "${M_SOURCES}" "${M_LIBS}")
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_LIBS})
endfunction()

# orvane_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]): one GoogleTest
# program, registered with CTest as one test.
function(orvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  orvane_record_layers(test ${name} "${T_SOURCES}" "${T_LIBS}")
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS} -Wno-sign-conversion -Wno-conversion -Wno-missing-field-initializers)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVANE_TEST_TOOLS=${ORVANE_WINE_ROOT}${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${ORVANE_WINE_ROOT}${CMAKE_SOURCE_DIR};ORVANE_ADB=${ORVANE_ADB}")
  if(WIN32)
    orvane_windows_test(${name})
  endif()
  orvane_sanitizer_test_env(${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# orvane_embed(TARGET VAR FILE): compiles FILE's bytes into the target as
#   extern const unsigned char VAR[]; extern const std::size_t VAR_size;
function(orvane_embed target var file)
  set(out ${CMAKE_BINARY_DIR}/generated/embed/${var}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DVAR=${var}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Adds every module folder (a subfolder with a CMakeLists.txt) of the calling area.
function(orvane_add_module_folders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
