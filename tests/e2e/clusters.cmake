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
  add_test(NAME page_clusters_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/clusters_host.test.mjs)
  set_tests_properties(page_clusters_host PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;ASAN_OPTIONS=detect_leaks=0")
endif()
