# Tests against real peers started by the tests themselves: headless Chromium and coturn.
add_executable(rtc_chromium_tests ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_chromium.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_chromium_media.cpp)
target_link_libraries(rtc_chromium_tests PRIVATE rtc GTest::gtest_main)
# The media tests send real VP8 frames from libvpx.
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
target_link_libraries(rtc_chromium_tests PRIVATE PkgConfig::VPX)
target_include_directories(rtc_chromium_tests PRIVATE ${CMAKE_SOURCE_DIR}/rtc/src)
gtest_discover_tests(rtc_chromium_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS chromium RESOURCE_LOCK relay_server)
