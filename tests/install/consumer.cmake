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

# The library's message catalogue is installed with it, as the build wrote it.
file(READ ${prefix}/share/kestova/kestova.lms lms)
file(READ ${BUILD_DIR}/share/kestova/kestova.lms built)
if(NOT lms STREQUAL built OR NOT lms MATCHES "^[0-9a-f]+\nLMS\\|1\\.0\\|kestova\\.lms\\|1\\.0\\.001\\|")
  message(FATAL_ERROR "share/kestova/kestova.lms is not the build's catalogue")
endif()

# The security module, where it is built, is installed beside the library
# (where the library looks for it) and writable by its owner alone.
if(EXISTS ${BUILD_DIR}/secmod/good/libqsecurity_os_32.so)
  if(NOT EXISTS ${libdir}/libqsecurity_os_32.so)
    message(FATAL_ERROR "the security module is not installed beside libkestova.so")
  endif()
  execute_process(COMMAND stat -c %a ${libdir}/libqsecurity_os_32.so OUTPUT_VARIABLE mode
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode MATCHES "^[0-7][0145][0145]$")
    message(FATAL_ERROR "the installed security module may be written by group or others: ${mode}")
  endif()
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
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer_pc RESULT_VARIABLE rc OUTPUT_VARIABLE said)
if(rc)
  message(FATAL_ERROR "the C consumer failed: ${rc}")
endif()

# One version: the library's own, in the package files and the SONAME.
string(REGEX MATCH "version ([0-9.]+)" _ "${said}")
set(version ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+" major "${version}")
foreach(dir ${pc_dir} ${BUILD_DIR})
  execute_process(COMMAND env PKG_CONFIG_PATH=${dir} pkg-config --modversion kestova
                  OUTPUT_VARIABLE pcversion OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT version OR NOT pcversion STREQUAL version)
    message(FATAL_ERROR "kestova.pc in ${dir} says '${pcversion}', the library '${version}'")
  endif()
endforeach()
file(GLOB_RECURSE config_versions ${prefix}/*/KestovaConfigVersion.cmake)
list(GET config_versions 0 config_version)
file(READ ${config_version} config_text)
if(NOT config_text MATCHES "PACKAGE_VERSION \"${version}\"")
  message(FATAL_ERROR "KestovaConfigVersion.cmake does not say ${version}")
endif()
if(NOT dump MATCHES "SONAME +libkestova\\.so\\.${major}\n")
  message(FATAL_ERROR "the SONAME does not carry the major version ${major}:\n${dump}")
endif()

# pkg-config from the build folder itself, with nothing installed.
execute_process(COMMAND env PKG_CONFIG_PATH=${BUILD_DIR} pkg-config --cflags --libs kestova
                OUTPUT_VARIABLE buildflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
execute_process(COMMAND env PKG_CONFIG_PATH=${BUILD_DIR} pkg-config --variable=libdir kestova
                OUTPUT_VARIABLE buildlibdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc OR NOT EXISTS ${buildlibdir}/libkestova.so)
  message(FATAL_ERROR "pkg-config from the build folder failed: '${buildflags}', libdir '${buildlibdir}'")
endif()
separate_arguments(buildflags UNIX_COMMAND "${buildflags}")
execute_process(COMMAND ${C_COMPILER} ${cflags} -std=c99 -Wall -Werror -pedantic
                        -include ${WORK_DIR}/all_headers.h ${SOURCE_DIR}/consumer.c ${buildflags}
                        -Wl,-rpath,${buildlibdir} -o ${WORK_DIR}/consumer_build
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the C consumer with the build folder's pkg-config failed")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer_build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the C consumer built from the build folder failed: ${rc}")
endif()

# The README's sample drivers: the README quotes the direct-mode one whole
# and the configuration-server one from its main on, and both build
# warning-free against the installed headers.
file(READ ${README} readme)
foreach(driver driver_direct driver_cs)
  file(READ ${SOURCE_DIR}/${driver}.c text)
  if(driver STREQUAL "driver_cs")
    string(FIND "${text}" "int main(" at)
    string(SUBSTRING "${text}" ${at} -1 text)
  endif()
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not quote ${driver}.c as it stands")
  endif()
  execute_process(COMMAND ${C_COMPILER} ${cflags} -std=c99 -Wall -Wextra -Werror -pedantic
                          ${SOURCE_DIR}/${driver}.c ${pkgflags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/${driver}
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "building ${driver}.c failed")
  endif()
endforeach()

# Both drivers run one call and must end with 0: the direct-mode one against
# the Zerrin simulator, the configuration-server one against the
# configuration servers (its database from driver_cs.csim) and the other
# servers it is given there.
set(run ${WORK_DIR}/run)
file(MAKE_DIRECTORY ${run})
file(WRITE ${run}/call.zsim "events NewCall Ringing Established\n")
# The library's log goes to a file of the run, not the test's output.
file(WRITE ${run}/kestova.ini "log_file_name=driver\n")
execute_process(COMMAND bash ${SOURCE_DIR}/run_driver.sh ${ZSIM} ${run}/call.zsim ${run}
                        ${WORK_DIR}/driver_direct ${EMULATOR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(rc)
  message(FATAL_ERROR "the direct-mode driver failed: ${rc}\n${out}")
endif()
message(STATUS "direct-mode driver:\n${out}")

if(CSIM)
set(run_cs ${WORK_DIR}/run_cs)
file(MAKE_DIRECTORY ${run_cs})
# The Zerrin server also reports the switch of the driver's DN up, and an
# agent's login as a switch does (LoggedIn, then NotReady).
file(WRITE ${run_cs}/call.zsim "events NewCall Ringing Established
after-login 50 push <MonitorInfo><Server Status='OK' Switch='guide_switch'/></MonitorInfo>
rule AgentLogin reply <MonitorInfo ReqId='\${ReqId}'><Agent PortNum='\${attr:PortNum}' Status='LoggedIn'/></MonitorInfo>
rule AgentLogin then <MonitorInfo><Agent PortNum='\${attr:PortNum}' Status='NotReady'/></MonitorInfo>
")
file(WRITE ${run_cs}/kestova.ini "log_file_name=driver\n")
# The mode loads the installed message catalogue from the driver's current directory.
if(EXISTS ${prefix}/share/kestova/kestova.lms)
  file(COPY ${prefix}/share/kestova/kestova.lms DESTINATION ${run_cs})
endif()
execute_process(COMMAND bash ${SOURCE_DIR}/run_driver_cs.sh ${CSIM} ${ZSIM} ${TSIM} ${MSIM}
                        ${SOURCE_DIR}/driver_cs.csim ${run_cs}/call.zsim ${run_cs} ${WORK_DIR}/driver_cs
                        ${EMULATOR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(rc)
  message(FATAL_ERROR "the configuration-server driver failed: ${rc}\n${out}")
endif()
foreach(line "greeting option: hello" "NoteCallStart: 1" "UDataGetKD: 1 \"42\"" "NoteCallEnd: 1"
             "asked to exit, no call in progress")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configuration-server driver did not print '${line}':\n${out}")
  endif()
endforeach()
# The configuration's AutoLogin agent logged in, and was taken out of the
# calls at the exit (it reports NotReady, which counts as logged out).
file(READ ${run_cs}/zsim.log zsim_log)
if(NOT zsim_log MATCHES "<- AgentLogin " OR NOT zsim_log MATCHES "AgentId=.agent1.")
  message(FATAL_ERROR "the configuration's agent did not log in:\n${zsim_log}")
endif()
# The common libraries' lines are the log's, not the console's.
if(out MATCHES "ConnTimerQueue|gdns:|ConnCleanup")
  message(FATAL_ERROR "the common libraries wrote to the console:\n${out}")
endif()
message(STATUS "configuration-server driver:\n${out}")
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
