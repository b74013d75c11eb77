#include "page_script.h"

#include <QFile>

#include "desktop/shell/assets.h"
#include "desktop/shell/shell.h"

namespace kelvora::shell::detail {
AssetTable shell_page_scripts();  // generated from page/
}

namespace kelvora::shell {

QString page_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel.open(QIODevice::ReadOnly)) throw ShellError("the web view cannot be created: qwebchannel.js is missing from Qt WebChannel");
  auto scripts = detail::shell_page_scripts();
  const EmbeddedAsset* bridge = scripts.find("bridge.js");
  if (!bridge) throw ShellError("the web view cannot be created: the bridge script is missing");
  auto bridge_text = decompress(*bridge);
  return QStringLiteral("(function () {\n") + QString::fromUtf8(channel.readAll()) + QStringLiteral("\n") +
         QString::fromUtf8(reinterpret_cast<const char*>(bridge_text.data()), static_cast<qsizetype>(bridge_text.size())) +
         QStringLiteral("\n})();\n");
}

}  // namespace kelvora::shell
