# A second peer of ours in its own process, and the test that kills it.
add_executable(rtc_test_peer ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_peer_main.cpp)
target_link_libraries(rtc_test_peer PRIVATE rtc)
add_executable(rtc_peer_process_tests ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_killed.cpp)
target_link_libraries(rtc_peer_process_tests PRIVATE rtc GTest::gtest_main)
target_compile_definitions(rtc_peer_process_tests PRIVATE RTC_TEST_PEER="$<TARGET_FILE:rtc_test_peer>")
add_dependencies(rtc_peer_process_tests rtc_test_peer)
gtest_discover_tests(rtc_peer_process_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS network)
