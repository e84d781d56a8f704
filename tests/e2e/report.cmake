# The incident report dialog in Chromium with a scripted bridge.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_report COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/report.test.mjs)
  set_tests_properties(page_report PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()
