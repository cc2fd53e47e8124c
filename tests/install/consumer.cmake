# Driven by CTest: install, then build and run consumer.c against the result.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

file(GLOB_RECURSE pc_files ${prefix}/*/kestova.pc)
list(GET pc_files 0 pc)
get_filename_component(pc_dir ${pc} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)

# The SONAME carries the major version only.
file(GLOB sos ${libdir}/libkestova.so.*)
execute_process(COMMAND objdump -p ${libdir}/libkestova.so OUTPUT_VARIABLE dump)
if(NOT dump MATCHES "SONAME +libkestova\\.so\\.[0-9]+\n")
  message(FATAL_ERROR "libkestova.so has no major-version SONAME:\n${dump}")
endif()

# Every installed public header goes into the C program.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/kestova/*.h)
set(all "")
foreach(h IN LISTS headers)
  string(APPEND all "#include <${h}>\n")
endforeach()
file(WRITE ${WORK_DIR}/all_headers.h "${all}")

# pkg-config route
separate_arguments(cflags UNIX_COMMAND "${C_FLAGS}")
execute_process(COMMAND env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs kestova
                OUTPUT_VARIABLE pkgflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config failed")
endif()
separate_arguments(pkgflags UNIX_COMMAND "${pkgflags}")
execute_process(COMMAND ${C_COMPILER} ${cflags} -std=c99 -Wall -Werror -pedantic
                        -include ${WORK_DIR}/all_headers.h ${SOURCE_DIR}/consumer.c ${pkgflags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the C consumer with pkg-config failed")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer_pc RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the C consumer failed: ${rc}")
endif()

# CMake package route
file(WRITE ${WORK_DIR}/pkg/CMakeLists.txt
"cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(Kestova REQUIRED)
add_executable(consumer ${SOURCE_DIR}/consumer.c)
target_link_libraries(consumer PRIVATE Kestova::kestova)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/pkg -B ${WORK_DIR}/pkg/build
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
                        -DCMAKE_BUILD_RPATH=${libdir}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "configuring the CMake consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/pkg/build RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "building the CMake consumer failed")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/pkg/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the CMake consumer failed: ${rc}")
endif()
