# Stacks in the page: Chromium with a scripted Stacks service, and end to end on the test host
# with the fake API server and the fake helm.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_stacks COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/stacks.test.mjs)
  set_tests_properties(page_stacks PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()
