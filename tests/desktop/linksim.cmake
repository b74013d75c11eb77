# The host's send path over a shaped link in simulated time (tests/desktop/linksim): a library of
# the tests, also for the benchmarks, and its table of link cases. The rtc internals (pacer,
# interceptors) come from rtc/src, the video receive loop's constants from rc-net/src.
if(TARGET rtc AND TARGET rc-net)
  file(GLOB DESKTOP_LINKSIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linksim/*.cpp)
  set(DESKTOP_LINKSIM_TEST_SOURCES ${DESKTOP_LINKSIM_SOURCES})
  list(FILTER DESKTOP_LINKSIM_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER DESKTOP_LINKSIM_TEST_SOURCES INCLUDE REGEX "_test\\.cpp$")
  add_library(desktop_linksim STATIC ${DESKTOP_LINKSIM_SOURCES})
  target_link_libraries(desktop_linksim PUBLIC desktop rtc rc-net)
  target_include_directories(desktop_linksim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                             PRIVATE ${CMAKE_SOURCE_DIR}/rtc/src ${CMAKE_SOURCE_DIR}/rc-net/src)
  add_executable(desktop_linksim_tests ${DESKTOP_LINKSIM_TEST_SOURCES})
  target_link_libraries(desktop_linksim_tests PRIVATE desktop_linksim GTest::gtest_main)
  gtest_discover_tests(desktop_linksim_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # A run printed for reading (not a test): the 4 -> 2 Mbit/s link for a minute.
  add_executable(desktop_linksim_trace ${CMAKE_CURRENT_SOURCE_DIR}/linksim/trace/main.cpp)
  target_link_libraries(desktop_linksim_trace PRIVATE desktop_linksim)
  # Variants of the send path compared over seeds (not a test): the tables of the tuning notes.
  add_executable(desktop_linksim_variants ${CMAKE_CURRENT_SOURCE_DIR}/linksim/variants/main.cpp)
  target_link_libraries(desktop_linksim_variants PRIVATE desktop_linksim)
endif()
