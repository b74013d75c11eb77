# Link settings of the platform layer: X11 screen capture (MIT-SHM, DAMAGE) and XTEST input.
pkg_check_modules(KELVORA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xtst)
target_link_libraries(desktop PUBLIC PkgConfig::KELVORA_X11)
