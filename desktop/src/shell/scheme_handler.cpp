/*
 * Answers the web engine's requests for the application's own scheme. requestStarted refuses a
 * foreign host and methods other than GET, then serves either stored reply bytes, taken by the key
 * in the path, or an embedded asset. Each request ends in job->fail or in serve, which hands the
 * data over in a buffer.
 */
#include "scheme_handler.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <cstdio>
#include <exception>

#include "byte_store.h"
#include "csp.h"

namespace kelvora::shell {
namespace {

void serve(QWebEngineUrlRequestJob* job, const QByteArray& mime, QByteArray data) {
  auto* buffer = new QBuffer(job);  // freed with the job
  buffer->setData(std::move(data));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace

// The asset table and the byte store are held by reference and must outlive the handler.
AssetSchemeHandler::AssetSchemeHandler(const AssetTable& assets, std::string host, std::string policy,
                                       ByteStore& bytes, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), host_(std::move(host)), policy_(std::move(policy)),
      bytes_(bytes) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host().toStdString() != host_) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);

  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  if (path.starts_with(std::string("/") + bytes_path)) {
    // The key is what follows the slash and bytes_path: "/__kelvora/bytes/abc" gives "abc".
    auto bytes = bytes_.take(std::string_view(path).substr(1 + std::string_view(bytes_path).size()));
    if (!bytes) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    // Copied, because the engine reads the reply after this function has returned and its locals
    // are gone.
    QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    return serve(job, "application/octet-stream", std::move(data));
  }

  const EmbeddedAsset* asset = resolve_asset(assets_, path);
  if (!asset) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  std::vector<std::uint8_t> content;
  // An asset that fails to decompress fails its own request; the exception must not pass into Qt's
  // caller.
  try {
    content = decompress(*asset);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] %s\n", e.what());
    return job->fail(QWebEngineUrlRequestJob::RequestFailed);
  }
  QByteArray mime(asset->mime_type.data(), static_cast<qsizetype>(asset->mime_type.size()));
  // A prefix test, so that a type with a charset after it also gets the policy.
  if (mime.startsWith("text/html")) {
    std::string html = with_csp_meta(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                                     policy_);
    return serve(job, mime, QByteArray::fromStdString(html));
  }
  serve(job, mime, QByteArray(reinterpret_cast<const char*>(content.data()), static_cast<qsizetype>(content.size())));
}

}  // namespace kelvora::shell
