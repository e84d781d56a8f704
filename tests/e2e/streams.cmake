# Saving logs and opening addresses on the test host, against the fake API server: the
# shell's save dialog answers from a file and its record is followed on standard output.
find_program(TW_NODE node)
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_streams_save_host streams_save_host.test.mjs)
endif()
