// The update manifest reader: any body gives a release, "no update" or an error, never more.
#include <desktop/shell/updater.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelvora::shell::UpdaterSettings settings = [] {
    kelvora::shell::UpdaterSettings s;
    s.current_version = *kelvora::shell::SemVer::parse("0.2.17");
    s.platform = "linux-x86_64";
    return s;
  }();
  auto release = kelvora::shell::read_manifest(std::string(fuzz::as_text(data, size)), settings);
  if (!release || !*release) return 0;
  const auto& info = **release;
  FUZZ_CHECK(!info.url.empty() && !info.signature.empty());
  auto version = kelvora::shell::SemVer::parse(info.version);
  FUZZ_CHECK(version && version->compare(settings.current_version) > 0);
  return 0;
}
