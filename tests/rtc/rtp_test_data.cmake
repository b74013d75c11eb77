# Captured packets the RTP tests read (tests/rtc/data).
if(TARGET rtc_tests)
  target_compile_definitions(rtc_tests PRIVATE RTC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
endif()
