# The viewer's session-level pieces (input commands, media pipeline, link supervision) are a test
# program of their own: the input commands decode their arguments with the window library's
# bridge rules, and the input-order test connects real peer connections on loopback.
if(TARGET desktop-shell AND TARGET rtc)
  file(GLOB DESKTOP_VIEWER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/viewer/*_test.cpp)
  # The viewer's unit tests (decoder thread, JPEG ladder and control) belong to desktop_tests.
  list(REMOVE_ITEM DESKTOP_VIEWER_TEST_SOURCES ${DESKTOP_VIEWER_UNIT_TEST_SOURCES})
  if(DESKTOP_VIEWER_TEST_SOURCES)
    add_executable(desktop_viewer_tests ${DESKTOP_VIEWER_TEST_SOURCES})
    target_link_libraries(desktop_viewer_tests PRIVATE desktop desktop-shell rtc GTest::gtest_main GTest::gmock)
    target_include_directories(desktop_viewer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/rtc ${CMAKE_SOURCE_DIR}/tests/rc-net
                                                            ${CMAKE_SOURCE_DIR}/desktop/src)
    # The code connects meet their host through the rendezvous test server (its folder is added
    # after this one; the target is resolved when the build is generated).
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/rendezvous/CMakeLists.txt)
      target_link_libraries(desktop_viewer_tests PRIVATE rendezvous_fixture)
    endif()
    gtest_discover_tests(desktop_viewer_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endif()
