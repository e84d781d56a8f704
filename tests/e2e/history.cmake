# The change history views in Chromium with a scripted bridge.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_history COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/history.test.mjs)
  set_tests_properties(page_history PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# The same views on the test host: watching from the page records kubectl's changes.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_history_host history_host.test.mjs)
endif()
