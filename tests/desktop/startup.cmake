# The dispatcher and the start-up sequence sit above the window library, so their tests are a
# program of their own.
if(TARGET desktop-startup)
  file(GLOB DESKTOP_STARTUP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/startup/*_test.cpp)
  add_executable(desktop_startup_tests ${DESKTOP_STARTUP_TEST_SOURCES})
  target_link_libraries(desktop_startup_tests PRIVATE desktop-startup GTest::gtest_main)
  target_include_directories(desktop_startup_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(desktop_startup_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
