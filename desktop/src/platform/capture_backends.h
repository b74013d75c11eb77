// The screen capturers of the two backends, behind build_screen_capturer.
#pragma once

#include <memory>

#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <runtime/result.h>

namespace kelvora::platform {

// The X display named by DISPLAY.
runtime::Result<std::unique_ptr<ScreenCapturer>> build_x11_capturer(const CaptureOptions& options);

// The stream of an open portal session.
std::unique_ptr<ScreenCapturer> build_portal_capturer(std::shared_ptr<PortalSession> session,
                                                      const CaptureOptions& options);

}  // namespace kelvora::platform
