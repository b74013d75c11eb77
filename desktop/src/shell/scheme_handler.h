#pragma once
// Serves app://ui/…: the embedded assets (decompressed on request, HTML with the page's
// content-security policy) and the one-time raw-byte replies under __kelvora/bytes/<key>.

#include <QWebEngineUrlSchemeHandler>

#include <string>

#include "desktop/shell/assets.h"

namespace kelvora::shell {

class ByteStore;

inline constexpr const char* bytes_path = "__kelvora/bytes/";

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetTable& assets, std::string host, std::string policy, ByteStore& bytes,
                     QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& assets_;
  const std::string host_;
  const std::string policy_;
  ByteStore& bytes_;
};

}  // namespace kelvora::shell
