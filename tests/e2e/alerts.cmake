# Alerts in the title bar in Chromium with a scripted bridge.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_alerts COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/alerts.test.mjs)
  set_tests_properties(page_alerts PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# Alerts on the test host: the watch switch and clusters.json, a notification's click
# handed over by the host opening the pod, against the fake API server and kubectl.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_alerts_host alerts_host.test.mjs)
endif()

# Notifications and the tray end to end in the real window: a real notification server
# (python3-dbusmock) and a StatusNotifierWatcher (sni.py) on a private session bus, the fake
# API server, kubectl.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TW_KUBECTL AND EXISTS /usr/bin/python3
   AND TARGET tarnwick_windowdriver AND TARGET fakeapi)
  add_test(NAME e2e_alerts_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${DBUS_RUN_SESSION} --
      ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/alerts_window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:fakeapi>)
  set_tests_properties(e2e_alerts_window PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
