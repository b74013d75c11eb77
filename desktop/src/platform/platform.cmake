# Link settings of the platform layer: X11 screen capture (MIT-SHM, DAMAGE, libyuv for scaling the
# frames) and XTEST input.
pkg_check_modules(KELVORA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xtst)
target_link_libraries(desktop PUBLIC PkgConfig::KELVORA_X11)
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
