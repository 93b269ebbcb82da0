# mirok-test-host: the browser test host, a development and test tool that serves the
# embedded pages and the command bridge over HTTP on 127.0.0.1. The program never starts it.
add_executable(mirok-test-host ${CMAKE_CURRENT_LIST_DIR}/mirok_test_host.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/local_http_server.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/run_pace.cpp)
target_link_libraries(mirok-test-host PRIVATE mirok_desktop_pages mirok::desktop Threads::Threads)

# The browser tests: playwright-core driving Debian's Chromium against the test host.
# They skip (exit 77) only when Chromium or the npm packages are missing.
if(MIROK_BUILD_TESTS)
  add_test(NAME mirok_pages_browser_tests
           COMMAND ${MIROK_NODE} ${CMAKE_CURRENT_LIST_DIR}/../pages/tests/browser/run.mjs
                   $<TARGET_FILE:mirok-test-host>)
  set_tests_properties(mirok_pages_browser_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
