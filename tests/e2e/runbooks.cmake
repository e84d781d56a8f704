# Runbooks in Chromium with a scripted bridge, and on the test host with a real folder.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_runbooks COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/runbooks.test.mjs)
  set_tests_properties(page_runbooks PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_runbooks_host runbooks_host.test.mjs)
endif()
