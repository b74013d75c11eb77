# The active session, stop and the rendezvous cancel, with the rendezvous test server; and the
# routing of the connection commands through the dispatcher.
# The fixture's folder is added after this one; its target is resolved when the build is generated.
if(TARGET desktop-startup AND EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/rendezvous/CMakeLists.txt)
  file(GLOB DESKTOP_CONNECT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/connect/*_test.cpp)
  add_executable(desktop_connect_tests ${DESKTOP_CONNECT_TEST_SOURCES})
  target_link_libraries(desktop_connect_tests PRIVATE desktop-startup rendezvous_fixture GTest::gtest_main)
  target_include_directories(desktop_connect_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/rtc)
  gtest_discover_tests(desktop_connect_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
