# ICE checks held back on the loopback by tc: the program moves into a network namespace of its
# own (root, or the suite's user namespace), so it is a program of its own.
if(TARGET rtc)
  find_program(KELVORA_TC_TOOL tc PATHS /usr/sbin /sbin)
  find_program(KELVORA_IP_TOOL ip PATHS /usr/sbin /sbin)
  add_executable(rtc_unanswered_checks_tests ${CMAKE_CURRENT_SOURCE_DIR}/peer_connection_unanswered_checks.cpp)
  target_link_libraries(rtc_unanswered_checks_tests PRIVATE rtc GTest::gtest_main)
  target_include_directories(rtc_unanswered_checks_tests PRIVATE ${CMAKE_SOURCE_DIR}/rtc/src
                                                                 ${CMAKE_SOURCE_DIR}/tests/desktop/shaped)
  target_compile_definitions(rtc_unanswered_checks_tests PRIVATE KELVORA_TC="${KELVORA_TC_TOOL}"
                                                                 KELVORA_IP="${KELVORA_IP_TOOL}")
  gtest_discover_tests(rtc_unanswered_checks_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
