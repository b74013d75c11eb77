# Tests against real peers started by the tests themselves: headless Chromium and coturn.
add_executable(rtc_chromium_tests ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_chromium.cpp)
target_link_libraries(rtc_chromium_tests PRIVATE rtc GTest::gtest_main)
gtest_discover_tests(rtc_chromium_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "chromium;network" RESOURCE_LOCK relay_server)
