# Link settings of the platform layer: X11 screen capture (MIT-SHM, DAMAGE, RandR to tell
# XWayland, libyuv for scaling the frames) and XTEST input; in Wayland sessions the desktop portal
# over GDBus and its PipeWire stream.
pkg_check_modules(KELVORA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xtst xrandr)
target_link_libraries(desktop PUBLIC PkgConfig::KELVORA_X11)
pkg_check_modules(KELVORA_PORTAL REQUIRED IMPORTED_TARGET GLOBAL gio-unix-2.0 libpipewire-0.3)
target_link_libraries(desktop PRIVATE PkgConfig::KELVORA_PORTAL)
# The credential store (Secret Service) and the default browser. Their headers are needed only
# by the two files that call them.
pkg_check_modules(KELVORA_SECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1 gio-2.0)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp ${CMAKE_CURRENT_LIST_DIR}/browser.cpp
                            TARGET_DIRECTORY desktop PROPERTIES INCLUDE_DIRECTORIES "${KELVORA_SECRET_INCLUDE_DIRS}")
target_link_libraries(desktop PUBLIC ${KELVORA_SECRET_LINK_LIBRARIES})
find_library(KELVORA_YUV_LIBRARY yuv REQUIRED)
find_path(KELVORA_YUV_INCLUDE_DIR libyuv.h REQUIRED)
target_include_directories(desktop PRIVATE ${KELVORA_YUV_INCLUDE_DIR})
target_link_libraries(desktop PUBLIC ${KELVORA_YUV_LIBRARY})
