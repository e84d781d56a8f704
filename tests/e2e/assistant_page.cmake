# The assistant in the page: Chromium with a scripted bridge, then on the test host with the
# fake Messages API server.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_assistant COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/assistant.test.mjs)
  set_tests_properties(page_assistant PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()
