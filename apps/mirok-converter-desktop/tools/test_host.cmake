# mirok-test-host: the browser test host, a development and test tool that serves the
# embedded pages and the command bridge over HTTP on 127.0.0.1. The program never starts it.
add_executable(mirok-test-host ${CMAKE_CURRENT_LIST_DIR}/mirok_test_host.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/local_http_server.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/run_pace.cpp)
target_link_libraries(mirok-test-host PRIVATE mirok_desktop_pages mirok::desktop Threads::Threads)

# The browser tests: playwright-core driving Debian's Chromium against the test host, one
# test per file so that ctest runs the files side by side, each with its own time limit.
# They skip (exit 77) only when Chromium or the npm packages are missing.
if(MIROK_BUILD_TESTS)
  file(GLOB browser_test_files CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_LIST_DIR}/../pages/tests/browser/*.test.mjs)
  foreach(test_file IN LISTS browser_test_files)
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME mirok_pages_browser_${test_name}
             COMMAND ${MIROK_NODE} ${CMAKE_CURRENT_LIST_DIR}/../pages/tests/browser/run.mjs
                     $<TARGET_FILE:mirok-test-host> ${test_file})
    set_tests_properties(mirok_pages_browser_${test_name}
                         PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS browser)
  endforeach()
endif()
