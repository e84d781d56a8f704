# The assistant in the page: Chromium with a scripted bridge, then on the test host with the
# fake Messages API server.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_assistant COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/assistant.test.mjs)
  set_tests_properties(page_assistant PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi AND TARGET fakemessages)
  add_test(NAME page_assistant_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/assistant_host.test.mjs)
  set_tests_properties(page_assistant_host PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;TW_FAKEMESSAGES=$<TARGET_FILE:fakemessages>;ASAN_OPTIONS=detect_leaks=0")
endif()

# The real window under Xvfb, with gnome-keyring on a private session bus the script starts.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(TW_GNOME_KEYRING gnome-keyring-daemon)
find_program(TW_SECRET_TOOL secret-tool)
if(TW_NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TW_GNOME_KEYRING AND TW_SECRET_TOOL AND TARGET tarnwick_windowdriver AND TARGET fakemessages)
  add_test(NAME e2e_assistant_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24"
      ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/assistant_window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:fakemessages>)
  set_tests_properties(e2e_assistant_window PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
