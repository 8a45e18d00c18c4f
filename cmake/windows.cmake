# The Windows cross build: which targets it builds and which tests it runs
# under Wine. Every other test is registered too, switched off, with the
# reason below, so CTest names it among the tests that did not run.

# Test programs that run under Wine.
set(ORVANE_WINDOWS_TESTS
  platform_windows_test
  core_base_test core_utf8_test core_protocol_test core_adb_test core_adb_client_test
  adb_standin_test
  app_ui_test app_prefs_test app_process_test app_devices_test app_commands_test
  app_command_table_test app_serve_ui_program_test app_mirrors_registry_test app_docs_test app_windows_setup_test
  app_adb_program_test app_platform_tools_test
  engine_session_log_test engine_server_test engine_websocket_test engine_agent_test engine_supervision_test
  engine_test engine_runner_test engine_probe_test engine_recorder_test qr_pairing_spake2_vectors_test)
# The window parts: the web-view window's rules, the app window's texts,
# window focus and mDNS as far as Wine has them, and the two programs started
# without a WebView2 runtime.
list(APPEND ORVANE_WINDOWS_TESTS
  platform_webview_rules_test app_window_test engine_window_rules_test platform_webview_windows_test
  platform_webview_windows_test_display
  platform_window_parts_windows_test platform_window_parts_windows_test_display windows_programs_test)

# Tests that do not run under Wine, and why.
set(ORVANE_WINDOWS_SKIPPED
  "platform_test=the Linux process, XDG folder and xdg-open cases, platform_windows_test has the Windows ones and the cases common to both (platform/process_cases_test.cpp)"
  "platform_files_test=checks POSIX file modes, flock and symbolic links, platform_windows_test has the Windows files"
  "app_window_bridge_test=drives the page in a live web view: Wine has no WebView2 runtime (windows_programs_test starts Orvane.exe without one)"
  "engine_native_window_test=drives X11 windows of the Linux viewer: Wine has no WebView2 runtime for the Windows one"
  "app_serve_ui_test=limits the open files with setrlimit (POSIX), app_serve_ui_program_test runs Orvane.exe --serve-ui"
  "app_paths_test=drives stand-in xdg-open and gdbus shell scripts and the XDG documents folder, the Windows folders are in platform_windows_test"
  "app_mirrors_test=raises X11 windows of a test program under Xvfb"
  "qr_pairing_session_test=browses mDNS in a network namespace of its own (Avahi, Linux)"
  "qr_pairing_code_test=runs Debian's adb and the BoringSSL test phone, Linux programs that a Windows program under Wine cannot start"
  "phone_sim_unit_test=the virtual phone is a Linux program beside the real adb"
  "phone_sim_adb_test=the virtual phone is a Linux program beside the real adb"
  "phone_sim_wireless_test=the virtual phone is a Linux program beside the real adb"
  "phone_sim_agent_test=the virtual phone is a Linux program beside the real adb"
  "engine_e2e_test=end to end with the real adb and the virtual phone (Linux programs)"
  "engine_control_e2e_test=end to end with the real adb and the virtual phone (Linux programs)"
  "engine_fault_test=end to end with the real adb and the virtual phone (Linux programs)"
  "fault_test=end to end with the real adb and the virtual phone (Linux programs)"
  "mdns_browse_test=Avahi in network namespaces (Linux)"
  "mdns_discover_test=Avahi in network namespaces (Linux)"
  "mdns_phone_test=Avahi in network namespaces (Linux)"
  "build_without_setup_test=configures the Linux build"
  "agent_host_api_test=reads the agent's Java sources, which are the same for both builds: the Linux run covers them"
  "qr_pairing_spake2_test=compares live with BoringSSL through the test phone, a Linux program, qr_pairing_spake2_vectors_test checks recorded exchanges"
  "qr_pairing_channel_test=talks to the test phone over POSIX sockets, not yet split for Windows"
  "app_windows_setup_powershell_test=runs the setup's scripts and watcher.ps1 under PowerShell 7 for Linux with a stand-in adb, Linux programs that a Windows program under Wine cannot start"
  "platform_webview_windows_test=needs windows: it runs on a virtual display as platform_webview_windows_test_display"
  "qr_pairing_qr_code_test=builds a file name from the path's native (UTF-16) string, not yet written for Windows")

# Cases of the tests above that do not run under Wine: "test=pattern:pattern=reason"
# (GoogleTest filter patterns). The suite prints them with the skipped tests.
set(ORVANE_WINDOWS_SKIPPED_CASES
  "engine_server_test=Server.RunningOutOfDescriptorsIsWaitedOut=Windows has no limit on open descriptors per process for the test to reach"
  "app_windows_setup_test=StandinPowerShell.*=the stand-in powershell is a shell script, a Linux program that a Windows program under Wine cannot start"
  "app_windows_setup_test=UserUnitTest.*:WatcherScript.*=the Linux form of the setup: systemd user units, a stand-in systemctl and watcher.sh run by /bin/sh"
  "app_adb_program_test=CaptureBugreport.TheFileOnDiskMeansDone:CaptureBugreport.ARunCutOffByItsLimitLeavesNoPartialFile=put a /bin/sh script in front of the stand-in adb, a Linux program that a Windows program under Wine cannot start"
  "app_command_table_test=TableCalls.SetupCommandsAnswerInTheLinuxForm=checks the Linux form of the setup commands"
  "app_command_table_test=TableCalls.FixedAnswers=its health answers are the Linux ones, on Windows they come from PowerShell, which Wine does not have"
  "app_prefs_test=Theme.NoDataFolderReadsLightAndRefusesToWrite=Windows always has the Local AppData known folder, so there is no missing data folder to refuse"
  "engine_session_log_test=SessionLogCreate.FallsBackWhenTheFirstFolderCannotBeMade=makes a folder symbolic link, which Wine does not implement"
  "engine_session_log_test=SessionLogCreate.NeverReusesAnExistingFile=matches the message against a pattern made of the POSIX path and error text, not yet written for Windows paths and texts"
  "app_devices_test=DeviceCommands.RenameMovesTheToolsFolderWhenItSafelyCan=the Windows Documents folder is the Wine user's own, with no per-test override, so the folders of an earlier run are still there"
  "engine_session_log_test=SessionLogCreate.FileThatCannotBeCreated=its over-long path fails in the test's own create_directories on Windows, before the code under test runs"
  "engine_supervision_test=Reconnect.SlowConnectEndsWithinTheDeadlinePlusOneConnectThenIdleCloseFollows=its deadline is shorter than Wine takes to start the stand-in adb.exe, which is killed before it records its call"
  "app_adb_program_test=EnsureAdbKey.SilentFailureSaysNoOutputAndMissingHomeIsNamed=Windows always has the profile known folder, so unsetting USERPROFILE leaves no missing home to name")

# Programs the Windows build makes by default; the libraries they need come along.
set(ORVANE_WINDOWS_PROGRAMS orvane orvane-engine adb-standin orvane_test_child)

# Paths handed to the test programs: Wine's Z: drive is the Linux root.
set(ORVANE_WINE_ROOT "Z:")

# orvane_windows_test(NAME): switches a test off unless it runs under Wine.
function(orvane_windows_test name)
  set_property(GLOBAL APPEND PROPERTY ORVANE_WINDOWS_REGISTERED_TESTS ${name})
  if(NOT name IN_LIST ORVANE_WINDOWS_TESTS)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    return()
  endif()
  set(patterns "")
  foreach(entry ${ORVANE_WINDOWS_SKIPPED_CASES})
    if(entry MATCHES "^${name}=([^=]+)=")
      list(APPEND patterns ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(patterns)
    list(JOIN patterns ":" joined)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${joined}")
  endif()
endfunction()

function(orvane_windows_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orvane_windows_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# After every module: only the programs and the tests run under Wine are
# built by default; skipped tests get their reason and, when their folder is
# not configured for Windows at all, a switched-off entry of their own.
function(orvane_windows_finish)
  orvane_windows_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      if(NOT target IN_LIST ORVANE_WINDOWS_PROGRAMS AND NOT target IN_LIST ORVANE_WINDOWS_TESTS)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      endif()
    endif()
  endforeach()
  # if(TEST) sees only this folder's tests; orvane_windows_test records them all.
  get_property(registered GLOBAL PROPERTY ORVANE_WINDOWS_REGISTERED_TESTS)
  set(reasons "")
  foreach(entry ${ORVANE_WINDOWS_SKIPPED})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 reason)
    if(NOT name IN_LIST registered)
      add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E false)
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    endif()
    string(APPEND reasons "${name}: ${reason}\n")
  endforeach()
  foreach(entry ${ORVANE_WINDOWS_SKIPPED_CASES})
    if(entry MATCHES "^([^=]+)=([^=]+)=(.*)$")
      string(APPEND reasons "${CMAKE_MATCH_1} (${CMAKE_MATCH_2}): ${CMAKE_MATCH_3}\n")
    endif()
  endforeach()
  # The windows suite prints these next to CTest's list of tests not run.
  file(WRITE ${CMAKE_BINARY_DIR}/windows-skipped-tests.txt "${reasons}")
endfunction()

# GCC 12 at -O3 warns about code it inlines from libstdc++'s own headers where
# nothing is wrong: a memcpy that "may overlap" (char_traits.h), a "potential
# null pointer dereference" (streambuf), a delete "on an unallocated object"
# (a std::variant's destructor) and a memmove "out of the bounds" (a vector's
# resize), GCC 12's known false positives. The checks stay on for every other
# compiler and in the Linux build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVANE_WARNINGS -Wno-restrict -Wno-null-dereference -Wno-free-nonheap-object -Wno-array-bounds)
endif()
