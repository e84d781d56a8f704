# Agents in the page in Chromium with a scripted bridge: the approval window, the agents
# button and the agents dialog.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME page_agents COMMAND ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/page/agents.test.mjs)
  set_tests_properties(page_agents PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PAGE_DIST=${CMAKE_BINARY_DIR}/frontend/dist")
endif()

# Agents end to end on the test host: an MCP SDK client as the outside agent, the approval
# window and the agents dialog over the real back end, kubectl as the oracle.
find_program(TW_KUBECTL kubectl)
if(TW_NODE AND EXISTS /usr/bin/chromium AND TW_KUBECTL AND TARGET tarnwick_testhost AND TARGET fakeapi)
  tw_host_test(page_agents_host agents_host.test.mjs)
endif()
