# The page's browser tests: Debian's chromium through playwright-core, a scripted bridge, the
# page as this build embeds it (app) or the shared pieces mounted one by one (kit).
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_kit COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/kit.test.mjs)
  add_test(NAME page_app COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/app.test.mjs)
  set_tests_properties(page_kit page_app PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()
