# Plugins on the test host over the page bridge: installing from a chosen archive with
# the application's version given to the host, and a development folder's rebuilds.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TARGET tarnwick_testhost)
  add_test(NAME e2e_plugins
    COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/plugins.mjs $<TARGET_FILE:tarnwick_testhost>)
  set_tests_properties(e2e_plugins PROPERTIES TIMEOUT 180
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The plugin host and the plugins dialog in Chromium with a scripted bridge, running the sample
# plugin as the page's Vite builds it.
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_plugins COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/plugins.test.mjs)
  set_tests_properties(page_plugins PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# The sample plugin end to end through the dialog on the test host, against the fake API server.
if(TW_NODE AND EXISTS /usr/bin/chromium AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_plugins_host plugins_host.test.mjs)
endif()

# The sample plugin in the real window under Xvfb, with the product's engine and policy.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
if(TW_NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TARGET tarnwick_windowdriver AND TARGET fakeapi)
  add_test(NAME e2e_plugins_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${DBUS_RUN_SESSION} --
      ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/plugins_window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:fakeapi>)
  set_tests_properties(e2e_plugins_window PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The sample plugin from a local registry signed by the publisher: installed through the Find
# tab, updated to a newer published version and removed, on the test host.
if(TW_NODE AND EXISTS /usr/bin/chromium AND TARGET tarnwick_testhost AND TARGET fakeapi AND TARGET tarnwick-publish)
  tw_host_test(page_plugins_host_registry plugins_host_registry.test.mjs)
  set_tests_properties(page_plugins_host_registry PROPERTIES
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;TW_PUBLISH=$<TARGET_FILE:tarnwick-publish>;ASAN_OPTIONS=detect_leaks=0")
endif()
