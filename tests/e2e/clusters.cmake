# The cluster dialogs in Chromium with a scripted bridge.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_clusters COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/clusters.test.mjs)
  set_tests_properties(page_clusters PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# The same dialogs on the test host against the fake API server; kubectl reads back what they stored.
find_program(TW_KUBECTL kubectl)
find_program(TW_OPENSSL openssl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TW_OPENSSL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_clusters_host clusters_host.test.mjs)
endif()
