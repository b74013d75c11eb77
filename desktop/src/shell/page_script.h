#pragma once
// The script the shell injects into a window's page before the page's own scripts run: Qt's
// qwebchannel.js with the core page API in one closure (so that the page sees only
// window.__KELVORA__, not QWebChannel), then the three service scripts, each in its own.

#include <QString>

#include <string>

#include "desktop/shell/app_context.h"

namespace kelvora::shell {

// Throws ShellError when qwebchannel.js is missing from the Qt installation.
QString page_script(const PageApiScripts& scripts, const std::string& window_label);

}  // namespace kelvora::shell
