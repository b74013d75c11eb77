// The user's default web browser.
#pragma once

#include <string>

namespace kelvora {

// Opens the address with the desktop's default handler for its scheme, started directly (never
// through a shell); false when no handler could be started.
bool open_in_browser(const std::string& url);

}  // namespace kelvora
