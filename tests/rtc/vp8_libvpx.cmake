# The VP8 packetisation tests encode real frames with libvpx; only the tests link it.
if(TARGET rtc_tests)
  pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
  target_link_libraries(rtc_tests PRIVATE PkgConfig::VPX)
endif()
