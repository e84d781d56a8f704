# The details panel in Chromium with a scripted bridge.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_details COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/details.test.mjs)
  set_tests_properties(page_details PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# The same panel on the test host against the fake API server, kubectl changing the objects.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_details_host details_host.test.mjs)
endif()
