# Link settings of the platform layer: X11 screen capture (MIT-SHM, DAMAGE, libyuv for scaling the
# frames) and XTEST input.
pkg_check_modules(KELVORA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xtst)
target_link_libraries(desktop PUBLIC PkgConfig::KELVORA_X11)
find_library(KELVORA_YUV_LIBRARY yuv REQUIRED)
find_path(KELVORA_YUV_INCLUDE_DIR libyuv.h REQUIRED)
target_include_directories(desktop PRIVATE ${KELVORA_YUV_INCLUDE_DIR})
target_link_libraries(desktop PUBLIC ${KELVORA_YUV_LIBRARY})
