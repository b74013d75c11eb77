#pragma once
// The script the shell injects into the page before the page's own scripts run: Qt's
// qwebchannel.js and the bridge script, in one closure so that the page sees a single global,
// window.__KELVORA__.

#include <QString>

namespace kelvora::shell {

// Throws ShellError when a part of it is missing from the build.
QString page_script();

}  // namespace kelvora::shell
