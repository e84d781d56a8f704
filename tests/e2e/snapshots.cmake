# Snapshots on the test host: a namespace of the fake API server exported through the page,
# opened again with the fake server stopped and browsed offline.
find_program(TW_NODE node)
find_program(TW_KUBECTL kubectl)
find_program(TW_GZIP gzip)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TW_GZIP AND TARGET tarnwick_testhost AND TARGET fakeapi)
  add_test(NAME page_snapshots_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/snapshots_host.test.mjs)
  set_tests_properties(page_snapshots_host PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;ASAN_OPTIONS=detect_leaks=0")
endif()
