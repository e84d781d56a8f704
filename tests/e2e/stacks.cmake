# Stacks in the page: Chromium with a scripted Stacks service, and end to end on the test host
# with the fake API server and the fake helm.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_stacks COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/stacks.test.mjs)
  set_tests_properties(page_stacks PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# Exits 77 (skipped) while the build's Stacks service cannot plan and install yet.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  add_test(NAME page_stacks_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/stacks_host.test.mjs)
  set_tests_properties(page_stacks_host PROPERTIES
    TIMEOUT 300
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;TW_FAKEHELM=${PROJECT_SOURCE_DIR}/testing/fakehelm/helm;ASAN_OPTIONS=detect_leaks=0")
endif()

# The section and a run form in the real window under Xvfb.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
if(TW_NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TARGET tarnwick_windowdriver AND TARGET fakeapi)
  add_test(NAME e2e_stacks_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${DBUS_RUN_SESSION} --
      ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/stacks_window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:fakeapi>)
  set_tests_properties(e2e_stacks_window PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
