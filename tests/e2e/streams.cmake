# Saving logs and opening addresses on the test host, against the fake API server: the
# shell's save dialog answers from a file and its record is followed on standard output.
find_program(TW_NODE node)
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  add_test(NAME page_streams_save_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/streams_save_host.test.mjs)
  set_tests_properties(page_streams_save_host PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;ASAN_OPTIONS=detect_leaks=0")
endif()
