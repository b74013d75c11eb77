# Rate control on a shaped link: each test process moves into a network namespace of its own and
# limits its loopback with tc, so the shaping never reaches the namespace the other tests share.
# They need root (or the suite's user namespace) for that, and run Chromium.
if(TARGET rtc)
  find_program(KELVORA_TC_TOOL tc PATHS /usr/sbin /sbin)
  find_program(KELVORA_IP_TOOL ip PATHS /usr/sbin /sbin)
  add_executable(desktop_shaped_tests ${CMAKE_CURRENT_SOURCE_DIR}/shaped/shaped_link_test.cpp)
  target_link_libraries(desktop_shaped_tests PRIVATE desktop rtc GTest::gtest_main)
  target_include_directories(desktop_shaped_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/rtc
                                                          ${CMAKE_SOURCE_DIR}/desktop/src)
  target_compile_definitions(desktop_shaped_tests PRIVATE KELVORA_TC="${KELVORA_TC_TOOL}"
                                                          KELVORA_IP="${KELVORA_IP_TOOL}")
  # A run in which the encoder could not fill the link judges no level and ends skipped; ctest
  # counts it so by gtest's status line, which gtest writes only for a test that did not also fail.
  # They run with no other test beside them: among the suite's parallel tests the host's encoder
  # seldom keeps up with the link, and the run would show nothing.
  gtest_discover_tests(desktop_shaped_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS chromium RESOURCE_LOCK relay_server RUN_SERIAL TRUE
                                  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
