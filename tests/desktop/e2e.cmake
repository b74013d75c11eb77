# The host end to end: a private Xvfb's screen shared through the host commands, with headless
# Chromium as the viewer, by code through the rendezvous test server and by the manual path.
# The fixture's folder is added after this one; its target is resolved when the build is generated.
if(TARGET desktop-startup AND EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/rendezvous/CMakeLists.txt)
  file(GLOB DESKTOP_E2E_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*_test.cpp)
  add_executable(desktop_host_e2e_tests ${DESKTOP_E2E_TEST_SOURCES})
  pkg_check_modules(DESKTOP_E2E_X11 REQUIRED IMPORTED_TARGET x11)
  pkg_check_modules(DESKTOP_E2E_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(desktop_host_e2e_tests PRIVATE desktop-startup rendezvous_fixture GTest::gtest_main
                                                        PkgConfig::DESKTOP_E2E_X11 PkgConfig::DESKTOP_E2E_GIO)
  target_include_directories(desktop_host_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/rtc)
  gtest_discover_tests(desktop_host_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS chromium
                       RESOURCE_LOCK relay_server)
endif()
