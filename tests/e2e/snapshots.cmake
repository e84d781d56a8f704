# Snapshots on the test host: a namespace of the fake API server exported through the page,
# opened again with the fake server stopped and browsed offline.
find_program(TW_NODE node)
find_program(TW_KUBECTL kubectl)
find_program(TW_GZIP gzip)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TW_GZIP AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_snapshots_host snapshots_host.test.mjs)
endif()
