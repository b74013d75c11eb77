# The account code: the account-server client against the fake account server (plain and TLS),
# the device-token store, and the Google sign-in against a fake token endpoint and browser.
# The fixtures folder is added after this one; its targets are resolved when the build is
# generated.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/account/CMakeLists.txt)
  file(GLOB DESKTOP_ACCOUNT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/account/*_test.cpp)
  list(FILTER DESKTOP_ACCOUNT_TEST_SOURCES EXCLUDE REGEX "/keyring_[^/]*_test\\.cpp$")
  add_executable(desktop_account_tests ${DESKTOP_ACCOUNT_TEST_SOURCES})
  target_link_libraries(desktop_account_tests PRIVATE desktop account_fixture rendezvous_fixture GTest::gtest_main
                                                      GTest::gmock)
  if(TARGET desktop-startup)
    target_link_libraries(desktop_account_tests PRIVATE desktop-startup)
  endif()
  target_include_directories(desktop_account_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                                           ${CMAKE_CURRENT_SOURCE_DIR}/account
                                                           ${CMAKE_SOURCE_DIR}/desktop/src)
  gtest_discover_tests(desktop_account_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

  # A program of its own: it points its session bus at the private Secret Service it starts.
  file(GLOB DESKTOP_KEYRING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/account/keyring_*_test.cpp)
  if(DESKTOP_KEYRING_TEST_SOURCES)
    add_executable(desktop_keyring_tests ${DESKTOP_KEYRING_TEST_SOURCES}
                                         ${CMAKE_CURRENT_SOURCE_DIR}/account/private_secret_service.cpp)
    target_link_libraries(desktop_keyring_tests PRIVATE desktop GTest::gtest_main PkgConfig::KELVORA_SECRET)
    target_include_directories(desktop_keyring_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                                             ${CMAKE_CURRENT_SOURCE_DIR}/account)
    gtest_discover_tests(desktop_keyring_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endif()
