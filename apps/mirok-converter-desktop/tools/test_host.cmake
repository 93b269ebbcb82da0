# mirok-test-host: the browser test host, a development and test tool that serves the
# embedded pages and the command bridge over HTTP on 127.0.0.1. The program never starts it.
add_executable(mirok-test-host ${CMAKE_CURRENT_LIST_DIR}/mirok_test_host.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/local_http_server.cpp)
target_link_libraries(mirok-test-host PRIVATE mirok_desktop_pages mirok::desktop Threads::Threads)
