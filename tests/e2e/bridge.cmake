# The page bridge in headless chromium against the test host.
find_program(NODE node)
if(NODE AND TARGET tarnwick_testhost)
  add_test(NAME e2e_bridge
    COMMAND ${NODE} ${CMAKE_CURRENT_SOURCE_DIR}/bridge.mjs $<TARGET_FILE:tarnwick_testhost>)
  set_tests_properties(e2e_bridge PROPERTIES TIMEOUT 180
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
