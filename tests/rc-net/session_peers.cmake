# The host offer answered by independent peers started by the tests: headless Chromium and aiortc.
add_executable(rc_net_peer_tests ${CMAKE_CURRENT_SOURCE_DIR}/peers/session_peers_test.cpp)
pkg_check_modules(RC_NET_TEST_VPX REQUIRED IMPORTED_TARGET vpx)
target_link_libraries(rc_net_peer_tests PRIVATE rc-net GTest::gtest_main PkgConfig::RC_NET_TEST_VPX)
target_include_directories(rc_net_peer_tests PRIVATE ${CMAKE_SOURCE_DIR}/rc-net/src ${CMAKE_SOURCE_DIR}/tests/rtc
                                                     ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(rc_net_peer_tests PRIVATE AIORTC_VIEWER="${CMAKE_CURRENT_SOURCE_DIR}/peers/aiortc_viewer.py")
gtest_discover_tests(rc_net_peer_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS chromium
                     RESOURCE_LOCK relay_server)
