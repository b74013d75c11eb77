# Link settings of the viewer's decoding: TurboJPEG (2.x interface) for the JPEG frames.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIEWER_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(desktop PUBLIC PkgConfig::VIEWER_TURBOJPEG)
