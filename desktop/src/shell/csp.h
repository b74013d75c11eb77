#pragma once
// The content-security policy of the embedded page: scripts only from the embedded script
// files (same origin, named by the hashes taken at build time), no inline script, no eval.

#include <string>
#include <string_view>

#include "desktop/shell/assets.h"

namespace kelvora::shell {

std::string content_security_policy(const AssetTable& assets);

// The HTML with the policy as a <meta http-equiv> element at the start of its head, so that
// it governs every script of the document. (The scheme handler cannot send response headers.)
std::string with_csp_meta(std::string_view html, std::string_view policy);

}  // namespace kelvora::shell
