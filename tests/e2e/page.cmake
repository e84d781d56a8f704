# The page's browser tests: Debian's chromium through playwright-core, a scripted bridge, the
# page as this build embeds it (app) or the shared pieces mounted one by one (kit).
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_kit COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/kit.test.mjs)
  add_test(NAME page_app COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/app.test.mjs)
  add_test(NAME page_helm COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/helm.test.mjs)
  add_test(NAME page_lists COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/lists.test.mjs)
  add_test(NAME page_streams COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/streams.test.mjs)
  add_test(NAME page_snapshots COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/snapshots.test.mjs)
  add_test(NAME page_overview COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/overview.test.mjs)
  add_test(NAME page_map_tab COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/map_tab.test.mjs)
  add_test(NAME page_layout COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/layout.test.mjs)
  set_tests_properties(page_kit page_app page_helm page_lists page_streams page_snapshots page_overview page_map_tab page_layout PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# The page on the test host with the product's services, against the fake API server through a
# kubeconfig of three clusters (one unreachable); kubectl changes the objects and the kubeconfig.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_host host.test.mjs)
  tw_host_test(page_lists_host lists_host.test.mjs)
  tw_host_test(page_streams_host streams_host.test.mjs)
  tw_host_test(page_yaml_host yaml_host.test.mjs)
  tw_host_test(page_overview_host overview_host.test.mjs)
  # The whole suite must stay well inside a small CI machine's time, so make test lists 30,000
  # pods; -DTW_LARGE_PODS=150000 gives Kubernetes' largest cluster (half an hour when loaded).
  set(TW_LARGE_PODS 30000 CACHE STRING "Pods the large-list page test lists")
  tw_host_test(page_lists_large_host lists_large_host.test.mjs)
  set_tests_properties(page_lists_large_host PROPERTIES TIMEOUT 1800
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;ASAN_OPTIONS=detect_leaks=0;TW_LARGE_PODS=${TW_LARGE_PODS}")
endif()

# Helm and promotion end to end: two fake API servers as two clusters and the fake helm.
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  add_test(NAME page_helm_host COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/helm_host.test.mjs)
  set_tests_properties(page_helm_host PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TW_TESTHOST=$<TARGET_FILE:tarnwick_testhost>;TW_FAKEAPI=$<TARGET_FILE:fakeapi>;TW_FAKEHELM=${PROJECT_SOURCE_DIR}/testing/fakehelm/helm;ASAN_OPTIONS=detect_leaks=0")
endif()
