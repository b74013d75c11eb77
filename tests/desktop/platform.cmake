# The platform layer's own test program: it compiles the capture, input and platform sources
# directly, so it builds without the rest of the desktop library.
find_package(fmt REQUIRED)
if(NOT TARGET PkgConfig::KELVORA_X11)
  pkg_check_modules(KELVORA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xtst)
endif()
file(GLOB PLATFORM_TEST_PROGRAM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/desktop/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/src/host/capture*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/src/host/input*.cpp)
file(GLOB PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_*_tests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/capture_*_tests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/input_*_tests.cpp)
add_executable(platform_tests ${PLATFORM_TEST_PROGRAM_SOURCES} ${PLATFORM_TEST_SOURCES})
target_include_directories(platform_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/desktop/include ${CMAKE_SOURCE_DIR}/desktop/src ${CMAKE_SOURCE_DIR}/runtime/include)
target_link_libraries(platform_tests PRIVATE runtime PkgConfig::KELVORA_X11 fmt::fmt Threads::Threads GTest::gtest_main)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
