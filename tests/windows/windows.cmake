# SPDX-License-Identifier: MIT
# The Windows tests (the win32 and win64 presets): the driver's scenarios and
# radiohost.exe under Wine, in one session for all of them, in a prefix of
# its own in the build tree; the DLL's and the program's files; the zip.
# Every test here is labelled windows besides its own labels.
set_property(DIRECTORY APPEND PROPERTY LABELS windows)

# The Windows runner loads radiodriver.dll from its own directory.
add_executable(windows_runner driver/windows_runner.cpp)
target_include_directories(windows_runner PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(windows_runner PRIVATE radiodriver_headers radiodriver_warnings)
target_compile_features(windows_runner PRIVATE cxx_std_20)
target_link_options(windows_runner PRIVATE -static)
add_dependencies(windows_runner radiodriver)

# Drivers that get the calling convention wrong, which the runner must
# reject, even where the wrong stack crashes it: on 32-bit x86 callee-cleans
# calls, on x64 each broken obligation of x64 code. Each rejects_ test
# names what the runner must report.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(wrong_driver_source driver/wrong_convention_driver.cpp)
    set(wrong_driver_faults CALLEE_CLEANS_ENTRY CALLEE_CLEANS_CALLBACKS)
    set(wrong_driver_reports "^[0-9]+ passed, [1-9][0-9]* failed$" "^[0-9]+ passed, [1-9][0-9]* failed$")
else()
    set(wrong_driver_source driver/wrong_x64_driver.cpp)
    set(wrong_driver_faults
        CLOBBERS_NONVOLATILE_REGISTERS MISALIGNS_CALLBACK_STACK HAS_NO_UNWIND_DATA)
    set(wrong_driver_reports
        "EntryPoint changed non-volatile registers: rsi xmm6$"
        "callbacks? entered with the stack not 16-byte aligned$"
        "cannot unwind from a callback through EntryPoint to the host .*: no unwind data for the code at has_no_unwind_data\\.dll\\+")
endif()
set(wrong_drivers)
foreach(wrong IN LISTS wrong_driver_faults)
    string(TOLOWER "${wrong}" name)
    list(APPEND wrong_drivers ${name})
    add_library(${name} SHARED ${wrong_driver_source})
    target_compile_definitions(${name} PRIVATE ${wrong})
    target_link_libraries(${name} PRIVATE radiodriver_headers radiodriver_frames)
    target_link_options(${name} PRIVATE -static -Wl,--kill-at)
    set_target_properties(${name} PROPERTIES PREFIX "")
    add_dependencies(windows_runner ${name})
endforeach()
if(TARGET has_no_unwind_data)
    target_compile_options(has_no_unwind_data PRIVATE
        -fno-asynchronous-unwind-tables -fno-unwind-tables)
endif()
set_target_properties(windows_runner radiodriver ${wrong_drivers}
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# What this build's files must be, named here apart from the rules that make
# them: the DLL's and the programs' architecture, the zip's system, and the
# Wine prefix they run in.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(dll_architecture x64)
    set(zip_system win64)
    set(wine_arch win64)
else()
    set(dll_architecture x86)
    set(zip_system win32)
    set(wine_arch win32)
endif()

# The session: its prefix is named here alone, of the build's architecture
# (a 64-bit build's programs run natively under the 64-bit loader);
# scripts/test.sh starts and stops it through the two fixture tests.
set(wine_session ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_session.sh)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_run ${wine_session} ${wine_prefix} run)
# Room for a new prefix made twice (wine_session.sh's new_prefix_limit).
add_script_test(wine_session_start COMMAND ${wine_session} ${wine_prefix} start ${wine_arch}
    LABELS session TIMEOUT 900 PROPERTIES FIXTURES_SETUP wine)
add_script_test(wine_session_stop COMMAND ${wine_session} ${wine_prefix} stop
    LABELS session TIMEOUT 60 PROPERTIES FIXTURES_CLEANUP wine)

# Time limits of the tests that run Windows programs: they catch a hang,
# not slowness. Under qemu-i386 one program takes 2.5 s on a quiet machine,
# and 10 to 40 s while the other lanes of scripts/test.sh build beside it.
set(wine_test_timeout 600)

# A test of Windows programs under the session's Wine.
function(add_wine_test name)
    add_script_test(${name} ${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
endfunction()

add_wine_test(windows_scenarios COMMAND ${wine_run} $<TARGET_FILE:windows_runner>
    LABELS unit TIMEOUT ${wine_test_timeout})
foreach(name report IN ZIP_LISTS wrong_drivers wrong_driver_reports)
    add_wine_test(windows_runner_rejects_${name}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_failure.sh "${report}"
                ${wine_run} $<TARGET_FILE:windows_runner> ${name}.dll
        LABELS unit TIMEOUT ${wine_test_timeout})
endforeach()

# Programs that run on this machine beside Wine, built with its own compiler
# when CMake runs: refusal_rows also names the tests below.
find_program(NATIVE_CXX NAMES c++ g++ REQUIRED)
function(build_native_tool name)
    test_source(source ${name}.cpp)
    set(sources ${source} ${ARGN})
    set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
    set(stale FALSE)
    foreach(source IN LISTS sources)
        if(NOT EXISTS ${program} OR ${source} IS_NEWER_THAN ${program})
            set(stale TRUE)
        endif()
    endforeach()
    if(stale)
        message(STATUS "Building ${name} for this machine")
        execute_process(
            COMMAND ${NATIVE_CXX} -std=c++20 -O2 ${RADIODRIVER_WARNING_FLAGS}
                    -I${CMAKE_CURRENT_SOURCE_DIR} ${source} -o ${program}
            RESULT_VARIABLE status ERROR_VARIABLE errors)
        if(NOT status EQUAL 0)
            file(REMOVE ${program})
            message(FATAL_ERROR "Cannot build ${name} for this machine:\n${errors}")
        endif()
    endif()
    set(${name} ${program} PARENT_SCOPE)
endfunction()
build_native_tool(pty_capture)
build_native_tool(refusal_rows ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/refusals_table.h)

# COM port numbers, handed out here alone, one a test: tests that run at
# once never share a port. COM1 to COM4 are left to the prefix's own
# devices; ABOVE N gives a number above N.
set_property(GLOBAL PROPERTY next_com_port 5)
function(next_com_port variable)
    cmake_parse_arguments(PARSE_ARGV 1 port "" "ABOVE" "")
    get_property(number GLOBAL PROPERTY next_com_port)
    if(DEFINED port_ABOVE AND number LESS_EQUAL port_ABOVE)
        math(EXPR number "${port_ABOVE} + 1")
    endif()
    math(EXPR next "${number} + 1")
    set_property(GLOBAL PROPERTY next_com_port ${next})
    set(${variable} ${number} PARENT_SCOPE)
endfunction()

# radiohost.exe under Wine: the simulated radio, COM ports that are
# pseudo-terminals of this machine (a link under the prefix's dosdevices
# names each), and the refusals every radiohost makes.
add_executable(serial_line_windows_test host/serial_line_windows_test.cpp)
target_include_directories(serial_line_windows_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(serial_line_windows_test PRIVATE radiohost_core radiodriver_warnings
                                                radiodriver_test_code)
target_link_options(serial_line_windows_test PRIVATE -static)
add_wine_test(serial_line_windows COMMAND ${wine_run} $<TARGET_FILE:serial_line_windows_test>
    LABELS unit TIMEOUT ${wine_test_timeout})

# radiohost.exe's parts through their seams, each a program NAME_test.cpp
# that ends with "N passed, M failed": what Wine does differently from
# Windows there is scripted, not left to Wine. THREADED: the program starts
# a thread, which qemu-i386 breaks (tests/windows/threaded_windows_test.sh).
function(add_windows_unit_test name)
    cmake_parse_arguments(PARSE_ARGV 1 unit "THREADED" "" "")
    test_source(source ${name}_test.cpp)
    add_executable(${name}_test ${source})
    target_include_directories(${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_test PRIVATE radiohost_core radiodriver_warnings
                                               radiodriver_test_code)
    target_link_options(${name}_test PRIVATE -static)
    set(run ${wine_run} $<TARGET_FILE:${name}_test>)
    if(unit_THREADED)
        set(run ${CMAKE_CURRENT_SOURCE_DIR}/windows/threaded_windows_test.sh $<TARGET_FILE:${name}_test>
                ${run})
    endif()
    add_wine_test(${name} COMMAND ${run}
        LABELS unit TIMEOUT ${wine_test_timeout} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
add_windows_unit_test(console_events_windows)
add_windows_unit_test(listening_socket_windows)
add_windows_unit_test(input_lines_windows THREADED)

set(radiohost_exe $<TARGET_FILE:radiohost>)
add_wine_test(radiohost_exe_simulated
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/compare_output.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/simulated_tune.txt
            ${wine_run} ${radiohost_exe} tune 14250000 1 tx rx
    LABELS end-to-end TIMEOUT ${wine_test_timeout})

# A run of radiohost.exe on a COM port of its own, compared with
# com_port/EXPECTED: NAME EXPECTED INPUT ARGUMENTS... (after --port; @PORT@
# is the port's name, COM and its number).
function(add_com_port_test name expected input)
    cmake_parse_arguments(PARSE_ARGV 3 port "" "ABOVE" "")
    if(DEFINED port_ABOVE)
        next_com_port(number ABOVE ${port_ABOVE})
    else()
        next_com_port(number)
    endif()
    set(input_option)
    if(input)
        set(input_option --input ${CMAKE_CURRENT_SOURCE_DIR}/windows/com_port/${input})
    endif()
    list(TRANSFORM port_UNPARSED_ARGUMENTS REPLACE "@PORT@" "COM${number}")
    add_wine_test(radiohost_exe_com_port_${name}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_com_port.sh ${pty_capture}
                ${wine_prefix}/dosdevices/com${number}
                ${CMAKE_CURRENT_SOURCE_DIR}/windows/com_port/${expected}
                -- ${wine_run} ${input_option} ${radiohost_exe} --port ${port_UNPARSED_ARGUMENTS}
        LABELS end-to-end TIMEOUT ${wine_test_timeout})
endfunction()
add_com_port_test(script script.expected script.txt @PORT@)
add_com_port_test(above_com9 above_com9.expected "" [[\\.\@PORT@]] tune 7074000 3 tx ABOVE 9)
add_com_port_test(bad_line bad_line.expected bad_line.txt @PORT@ --trace)
add_com_port_test(bad_command_line bad_command_line.expected "" @PORT@ tune 14250000 1 tx bogus)

next_com_port(number)
add_wine_test(radiohost_exe_com_port_ctrl_c
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_interrupt.sh ${pty_capture} ${wine_session}
            ${wine_prefix} ${radiohost_exe} ${number}
    LABELS end-to-end TIMEOUT ${wine_test_timeout} PROPERTIES SKIP_RETURN_CODE 77)

# radiohost.exe serve on 127.0.0.1, port 0, with clients of this machine and
# radiohost.exe --connect: the simulated radio, a COM port, a holder killed
# while keyed (on each side), Ctrl-C to a client and to the server while
# keyed, a port in use, clients at once (tests/windows/windows_serve.sh).
foreach(scenario simulated com_port killed_holder killed_windows_holder windows_client_ctrl_c
        ctrl_c port_in_use many_clients)
    next_com_port(number)
    add_wine_test(radiohost_exe_serve_${scenario}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_serve.sh ${scenario} ${pty_capture}
                ${wine_session} ${wine_prefix} ${radiohost_exe} ${number}
        LABELS end-to-end TIMEOUT ${wine_test_timeout} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()

# radiohost.exe serve's front panel, used from this machine's headless
# Chromium through Selenium (Debian's python3 has python3-selenium): Tune,
# Transmit and Receive on the page, their frames on the simulated radio.
add_wine_test(radiohost_exe_serve_panel
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_panel.py
            ${wine_session} ${wine_prefix} ${radiohost_exe}
    LABELS end-to-end TIMEOUT ${wine_test_timeout})

next_com_port(missing)
add_wine_test(radiohost_exe_serve_names_a_missing_port
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_exit.sh 1 "radiohost: cannot open COM${missing}: "
            ${wine_run} ${radiohost_exe} serve --listen 127.0.0.1:0 --http off --port COM${missing}
    LABELS end-to-end TIMEOUT ${wine_test_timeout})
# Nobody listens on port 1: the client names the address and Windows' reason.
add_wine_test(radiohost_exe_connect_names_a_refused_address
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_exit.sh 1 "radiohost: cannot connect to 127.0.0.1:1: "
            ${wine_run} ${radiohost_exe} --connect 127.0.0.1:1 status
    LABELS end-to-end TIMEOUT ${wine_test_timeout})

# The refusals table shared with the Linux tests, one COM port a row. The
# 64-bit build runs every row. The 32-bit build runs the rows that read a
# number (a frequency, a mode, a time-out, a client limit, a transmit
# range), whose bounds could differ with the width of the target's
# integers; the others are the same words parsed by the same code, and under
# qemu-i386 each row costs a Windows program's start, about 5 s of CPU.
set(refusals ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/refusals.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${refusals})
execute_process(COMMAND ${refusal_rows} ${refusals} OUTPUT_VARIABLE refusal_names
    COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" refusal_names "${refusal_names}")
string(REPLACE "\n" ";" refusal_names "${refusal_names}")
set(refusals_with_numbers "^(Frequency|Mode|ServeTxTimeout|ServeMaxClients|TxAllow|ServeTxAllow)")
foreach(name IN LISTS refusal_names)
    next_com_port(number)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT name MATCHES "${refusals_with_numbers}")
        continue()
    endif()
    add_wine_test(radiohost_exe_refuses_${name}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_refusal.sh ${refusal_rows} ${refusals} ${name}
                ${pty_capture} ${wine_session} ${wine_prefix} ${radiohost_exe} ${number}
        LABELS end-to-end TIMEOUT ${wine_test_timeout})
endforeach()

# What only radiohost.exe says: simulate is Linux's, COM ports are named.
add_wine_test(radiohost_exe_refuses_simulate
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_exit.sh 2 "simulate runs on Linux only"
            ${wine_run} ${radiohost_exe} simulate
    LABELS end-to-end TIMEOUT ${wine_test_timeout})
next_com_port(missing)
add_wine_test(radiohost_exe_names_a_missing_port
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_exit.sh 1 "cannot open COM${missing}: "
            ${wine_run} ${radiohost_exe} --port COM${missing} tune 14250000 1
    LABELS end-to-end TIMEOUT ${wine_test_timeout})
add_wine_test(radiohost_exe_help COMMAND ${wine_run} ${radiohost_exe} --help
    LABELS end-to-end TIMEOUT ${wine_test_timeout}
    PROPERTIES PASS_REGULAR_EXPRESSION "simulate +Linux only.*--port COM3 tune 7074000 1")

# The files users get: the program imports only system DLLs; the DLL's
# tables, version resource and bytes; the zip.
add_script_test(radiohost_exe_imports_only_system_dlls
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_imports.sh ${CMAKE_OBJDUMP} ${radiohost_exe}
            ${dll_architecture}
    LABELS package TIMEOUT 60)
add_executable(uses_runtime_dlls windows/uses_runtime_dlls.cpp)
add_script_test(import_check_refuses_runtime_dlls
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/expect_failure.sh
            "imports libstdc\\+\\+-6\\.dll, which is not a system DLL"
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_imports.sh ${CMAKE_OBJDUMP}
            $<TARGET_FILE:uses_runtime_dlls> ${dll_architecture}
    LABELS package TIMEOUT 60)

add_script_test(dll_artifact
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_dll.sh $<TARGET_FILE:radiodriver> ${dll_architecture}
    LABELS package TIMEOUT 60 ENVIRONMENT OBJDUMP=${CMAKE_OBJDUMP})
add_script_test(dll_version_resource
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_dll_version.sh $<TARGET_FILE:radiodriver>
            ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/LICENSE
    LABELS package TIMEOUT 60 ENVIRONMENT WINDRES=${CMAKE_RC_COMPILER})
# The Windows package: a later program joins it by its install rule and its
# name here; the README's pages come with it.
file(GLOB zip_docs RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/images/*.png)
add_script_test(zip_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_zip.sh ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/zip_package ${PROJECT_VERSION} ${zip_system}
            radiodriver.dll radiodriver.h radiohost.exe README.md LICENSE
            ${zip_docs}
    LABELS package TIMEOUT 300 ENVIRONMENT CMAKE=${CMAKE_COMMAND} CPACK=${CMAKE_CPACK_COMMAND})
add_script_test(dll_reproducible
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_reproducible.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/dll_reproducible $<TARGET_FILE:radiodriver>
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    LABELS package TIMEOUT 300 ENVIRONMENT CMAKE=${CMAKE_COMMAND} CPACK=${CMAKE_CPACK_COMMAND})
