# The self-test roles against the rendezvous test server (its folder is added after this one;
# the target is resolved when the build is generated).
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/rendezvous/CMakeLists.txt)
  file(GLOB DESKTOP_HARNESS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/harness/*_test.cpp)
  if(DESKTOP_HARNESS_TEST_SOURCES)
    add_executable(desktop_harness_tests ${DESKTOP_HARNESS_TEST_SOURCES})
    target_link_libraries(desktop_harness_tests PRIVATE desktop rendezvous_fixture GTest::gtest_main)
    target_include_directories(desktop_harness_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    gtest_discover_tests(desktop_harness_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endif()
