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

# An agent's change approved in the real window: python3-dbusmock's notification daemon on a
# private session bus, the MCP SDK as the agent, the fake API server and kubectl.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
if(TW_NODE AND XVFB_RUN AND DBUS_RUN_SESSION AND TW_KUBECTL AND EXISTS /usr/bin/python3
   AND TARGET tarnwick_windowdriver AND TARGET fakeapi)
  add_test(NAME e2e_agents_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${DBUS_RUN_SESSION} --
      ${TW_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/agents_window.mjs
      $<TARGET_FILE:tarnwick_windowdriver> $<TARGET_FILE:fakeapi>)
  set_tests_properties(e2e_agents_window PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
