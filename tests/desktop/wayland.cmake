# The tests of Wayland sessions against a real headless desktop (tests/fixtures/wayland): each
# group is one run of its test program inside wayland-session, which starts the desktop once for
# the group. The same tests skip in the ordinary runs of their programs. The fixtures' folder is
# added after this one; its targets are resolved when the build is generated.
set(KELVORA_WAYLAND_SESSION ${CMAKE_SOURCE_DIR}/tests/fixtures/wayland/wayland-session
    --reach ${CMAKE_SOURCE_DIR} --reach ${CMAKE_BINARY_DIR} --)
# The same with the fake portal (tests/fixtures/wayland/fake_portal) in place of the desktop's.
set(KELVORA_WAYLAND_FAKE_PORTAL_SESSION ${CMAKE_SOURCE_DIR}/tests/fixtures/wayland/wayland-session
    --reach ${CMAKE_SOURCE_DIR} --reach ${CMAKE_BINARY_DIR} --fake-portal $<TARGET_FILE:fake_portal> --)
set(KELVORA_WAYLAND_ENV
    "KELVORA_WAYLAND_TEST_WINDOW=$<TARGET_FILE:wayland_test_window>;KELVORA_ANSWER_DIALOG=$<TARGET_FILE:answer_dialog>")
# The portal, PipeWire and the remote input through the platform layer: in the sanitizer stage
# too, since they are C interfaces driven by our own code.
if(TARGET desktop_tests)
  add_test(NAME Wayland.PortalCaptureAndInput
           COMMAND ${KELVORA_WAYLAND_SESSION} $<TARGET_FILE:desktop_tests> --gtest_filter=WaylandSession.*)
  set_tests_properties(Wayland.PortalCaptureAndInput PROPERTIES TIMEOUT 600 LABELS wayland
                       ENVIRONMENT "${KELVORA_WAYLAND_ENV}")
endif()
# What the real desktop cannot show, against the fake portal (tests/fixtures/wayland/fake_portal).
if(TARGET desktop_tests)
  add_test(NAME Wayland.FakePortal
           COMMAND ${KELVORA_WAYLAND_FAKE_PORTAL_SESSION} $<TARGET_FILE:desktop_tests> --gtest_filter=FakePortal.*)
  set_tests_properties(Wayland.FakePortal PROPERTIES TIMEOUT 300 LABELS wayland)
endif()
# The host's commands end to end in the Wayland session, with headless Chromium and with our own
# viewer, and an own-device connect to the host made available through presence.
if(TARGET desktop_host_e2e_tests)
  add_test(NAME Wayland.HostWithChromiumAndOurViewer
           COMMAND ${KELVORA_WAYLAND_SESSION} $<TARGET_FILE:desktop_host_e2e_tests>
                   --gtest_filter=WaylandHost.*:WaylandOwnDevice.*)
  set_tests_properties(Wayland.HostWithChromiumAndOurViewer PROPERTIES TIMEOUT 600 LABELS "wayland;chromium"
                       RESOURCE_LOCK relay_server ENVIRONMENT "${KELVORA_WAYLAND_ENV}")
endif()
# The desktop ending the sharing by itself: each test ends the portal backend of its desktop, so
# each has a desktop of its own.
if(TARGET desktop_host_e2e_tests)
  add_test(NAME Wayland.DesktopStopLive
           COMMAND ${KELVORA_WAYLAND_SESSION} $<TARGET_FILE:desktop_host_e2e_tests>
                   --gtest_filter=WaylandDesktopStop.ALiveSessionEndsOnBothSidesAsTheHostsOwnStopEndsIt)
  set_tests_properties(Wayland.DesktopStopLive PROPERTIES TIMEOUT 600 LABELS "wayland;chromium"
                       RESOURCE_LOCK relay_server ENVIRONMENT "${KELVORA_WAYLAND_ENV}")
  add_test(NAME Wayland.DesktopStopWaiting
           COMMAND ${KELVORA_WAYLAND_SESSION} $<TARGET_FILE:desktop_host_e2e_tests>
                   --gtest_filter=WaylandDesktopStop.ACodeWaitingForItsViewerIsWithdrawn)
  set_tests_properties(Wayland.DesktopStopWaiting PROPERTIES TIMEOUT 600 LABELS wayland
                       ENVIRONMENT "${KELVORA_WAYLAND_ENV}")
  # The host's commands against the fake portal: a portal without devices, its session closed,
  # a start it ends.
  add_test(NAME Wayland.FakePortalHost
           COMMAND ${KELVORA_WAYLAND_FAKE_PORTAL_SESSION} $<TARGET_FILE:desktop_host_e2e_tests>
                   --gtest_filter=FakePortalHost.*)
  set_tests_properties(Wayland.FakePortalHost PROPERTIES TIMEOUT 300 LABELS wayland)
endif()
