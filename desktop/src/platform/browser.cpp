/*
 * Opens a URL through GIO's default handler, reporting only success or failure and dropping the
 * error text.
 */
#include "desktop/platform/browser.h"

#include <gio/gio.h>

namespace kelvora {

bool open_in_browser(const std::string& url) {
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

}  // namespace kelvora
