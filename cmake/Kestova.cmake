# Build helpers shared by every folder.

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KESTOVA_M32 ON)
endif()

# A 32-bit build names an emulator for machines whose kernel cannot start
# 32-bit programs; where a small 32-bit program runs as it is, the tests run
# without it (much faster). KESTOVA_FORCE_EMULATOR=ON keeps the emulator.
option(KESTOVA_FORCE_EMULATOR "Run the tests of a 32-bit build under its emulator even where the kernel runs them" OFF)
if(KESTOVA_M32 AND CMAKE_CROSSCOMPILING_EMULATOR AND NOT KESTOVA_FORCE_EMULATOR)
  set(probe_dir ${CMAKE_BINARY_DIR}/native-probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n")
  try_compile(probe_built ${probe_dir}/build ${probe_dir}/probe.c
              COPY_FILE ${probe_dir}/probe OUTPUT_VARIABLE probe_out)
  set(probe_rc 1)
  if(probe_built)
    execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(probe_rc STREQUAL "0")
    message(STATUS "32-bit programs run natively here: tests run without ${CMAKE_CROSSCOMPILING_EMULATOR}")
    set(CMAKE_CROSSCOMPILING_EMULATOR "")
  else()
    message(STATUS "32-bit programs need ${CMAKE_CROSSCOMPILING_EMULATOR} here")
  endif()
endif()

# kestova_library(<name> [DEPS <folder targets>...] [LIBS <system libs>...])
# A folder's library: every .cpp/.c below the calling folder, static and
# position-independent, linked into libkestova.so as a whole.
function(kestova_library name)
  cmake_parse_arguments(KL "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  set(target kestova_${name})
  add_library(${target} STATIC ${srcs})
  add_library(Kestova::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  target_compile_definitions(${target} PRIVATE KESTOVA_BUILDING=1)
  foreach(dep IN LISTS KL_DEPS)
    target_link_libraries(${target} PUBLIC kestova_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC Threads::Threads ${KL_LIBS})
  set_property(GLOBAL APPEND PROPERTY KESTOVA_PARTS ${target})
endfunction()

# kestova_test(<name> DEPS <targets>...): one GoogleTest program from every
# .cpp in the calling folder, registered with CTest test by test.
function(kestova_test name)
  cmake_parse_arguments(KT "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(dep IN LISTS KT_DEPS)
    if(dep MATCHES "^kestova_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Every 32-bit process a test starts, a re-executed death test included,
    # goes through the emulator: the kernel need not know 32-bit programs.
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/tests/support/emulated_exec.cpp)
  endif()
  add_executable(test_${name} ${srcs})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    target_compile_definitions(test_${name} PRIVATE KESTOVA_TEST_EMULATOR="${emulator}")
  endif()
  target_link_libraries(test_${name} PRIVATE ${KT_DEPS} GTest::gmock_main)
  # The code under test keeps the build's optimisation; the test programs
  # themselves, most of the compile time, need none of it (and at -O1 the
  # compiler's flow warnings misfire on their string building), and they share one
  # precompiled GoogleTest header (parsing it was most of a small test's time).
  if(KESTOVA_LEAN)
    kestova_test_flags(test_${name})
    target_precompile_headers(test_${name} REUSE_FROM kestova_test_pch)
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
endfunction()

# The options of a test program in a lean build (KESTOVA_LEAN).
function(kestova_test_flags target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The precompiled GoogleTest header the test programs of a lean build reuse:
# made once, with the options every test program has.
function(kestova_test_pch)
  # A program, so that its units are compiled as the test programs' are
  # (position-independent executable code); a C unit as well, since a test
  # program with C sources reuses a (trivial) C header too.
  set(src ${CMAKE_BINARY_DIR}/kestova_test_pch.cpp)
  set(csrc ${CMAKE_BINARY_DIR}/kestova_test_pch.c)
  file(WRITE ${src} "// The precompiled header of the test programs is made with this unit.\nint main() { return 0; }\n")
  file(WRITE ${csrc} "/* The C side of the test programs' precompiled header. */\nint kestova_test_pch_c;\n")
  add_executable(kestova_test_pch ${src} ${csrc})
  target_link_libraries(kestova_test_pch PRIVATE GTest::gmock)
  kestova_test_flags(kestova_test_pch)
  target_precompile_headers(kestova_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                            "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
endfunction()

# GoogleTest is built from the sources Debian installs, so the 32-bit and
# sanitizer builds get a matching copy.
macro(kestova_find_gtest)
  include(GoogleTest)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gmock_main)
      add_library(GTest::gmock_main ALIAS gmock_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

# libkestova.so: every folder library whole, only the exported interfaces
# visible (hidden visibility plus a version script), SONAME of the major version.
function(kestova_shared_object)
  get_property(parts GLOBAL PROPERTY KESTOVA_PARTS)
  set(stub ${CMAKE_BINARY_DIR}/kestova_so.c)
  file(WRITE ${stub} "/* libkestova.so is made of its folder libraries. */\n")
  add_library(kestova SHARED ${stub})
  add_library(Kestova::kestova ALIAS kestova)
  set(map ${PROJECT_SOURCE_DIR}/cmake/kestova.map)
  if(parts)
    # Each folder archive goes in whole exactly once, named by its file: linked
    # as targets, they would come again through each other's PUBLIC
    # dependencies and define everything twice. Their system libraries follow.
    set(archives "")
    set(system_libs "")
    foreach(part IN LISTS parts)
      list(APPEND archives "$<TARGET_FILE:${part}>")
      get_target_property(part_libs ${part} INTERFACE_LINK_LIBRARIES)
      foreach(lib IN LISTS part_libs)
        if(lib AND NOT lib MATCHES "^kestova_")
          list(APPEND system_libs ${lib})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES system_libs)
    add_dependencies(kestova ${parts})
    target_link_options(kestova PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
    set_property(TARGET kestova APPEND PROPERTY LINK_DEPENDS ${archives})
    target_link_libraries(kestova PRIVATE ${system_libs})
    set_target_properties(kestova PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  target_link_libraries(kestova PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(kestova PRIVATE "-Wl,--version-script=${map}")
  # clang leaves the sanitizer runtimes to the executable, so a sanitized
  # shared object has undefined references by design.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_FLAGS MATCHES "sanitize"))
    target_link_options(kestova PRIVATE "-Wl,--no-undefined")
  endif()
  set_target_properties(kestova PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # Appended: the folder archives above are link dependencies as well, so a
  # changed archive relinks the shared object.
  set_property(TARGET kestova APPEND PROPERTY LINK_DEPENDS ${map})
  target_include_directories(kestova INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  install(TARGETS kestova EXPORT KestovaTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestova DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT KestovaTargets NAMESPACE Kestova:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestova)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestovaConfig.cmake.in
    ${CMAKE_BINARY_DIR}/KestovaConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestova)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestovaConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/KestovaConfig.cmake ${CMAKE_BINARY_DIR}/KestovaConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestova)
  # The prefix is found from the .pc file's own place, so the package relocates.
  file(RELATIVE_PATH KESTOVA_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" KESTOVA_PC_UP "${KESTOVA_PC_UP}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestova.pc.in ${CMAKE_BINARY_DIR}/pkgconfig-install/kestova.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig-install/kestova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  # The build folder's own kestova.pc names the build's library and the
  # source tree's headers, so that a driver builds against a build folder
  # (PKG_CONFIG_PATH=build/default) as well as against an install.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kestova.pc CONTENT
"libdir=$<TARGET_FILE_DIR:kestova>
includedir=${PROJECT_SOURCE_DIR}/include

Name: kestova
Description: IVR client library for Zerrin servers (build folder)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lkestova
Cflags: -I\${includedir}
")
endfunction()

# kestova_fuzz(<name> SOURCES <files>... DEPS <targets>...): a libFuzzer
# program fuzz_<name>; its seed corpus lives in fuzz/corpus/<name>/.
function(kestova_fuzz name)
  cmake_parse_arguments(KF "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${KF_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${KF_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # fuzz_all builds the fuzz targets and what they link, nothing else.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all fuzz_${name})
endfunction()

# kestova_bench(<name> SOURCES <files>... DEPS <targets>...): a Google
# Benchmark program bench_<name>.
function(kestova_bench name)
  cmake_parse_arguments(KB "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${KB_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${KB_DEPS} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
macro(kestova_add_subfolders)
  file(GLOB _kest_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kest_dirs)
  foreach(_kest_dir IN LISTS _kest_dirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kest_dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kest_dir}/CMakeLists.txt)
      add_subdirectory(${_kest_dir})
    endif()
  endforeach()
endmacro()
