# The real window under Xvfb with a private session bus, and the real binary.
find_program(NODE node)
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
if(NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TARGET tarnwick_windowdriver AND TARGET tarnwick)
  add_test(NAME e2e_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${DBUS_RUN_SESSION} --
      ${NODE} ${CMAKE_CURRENT_SOURCE_DIR}/window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:tarnwick>)
  set_tests_properties(e2e_window PROPERTIES TIMEOUT 400
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
