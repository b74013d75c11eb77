/*
 * Joins Qt's qwebchannel.js and the page API scripts into one text, with the window's label as a
 * constant.
 */
#include "page_script.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include "desktop/shell/shell.h"

namespace kelvora::shell {

QString page_script(const PageApiScripts& scripts, const std::string& window_label) {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel.open(QIODevice::ReadOnly))
    throw ShellError("the web view cannot be created: qwebchannel.js is missing from Qt WebChannel");
  // The newline before the closing brace keeps a line comment that ends a script from swallowing
  // it.
  auto closure = [](const std::string& body) { return "(function () {\n" + body + "\n})();\n"; };
  // Dumping as JSON adds quotes and escapes, so a quote in the label cannot end the string
  // literal.
  std::string label = nlohmann::json(window_label).dump();
  std::string text = closure(channel.readAll().toStdString() + "\nconst WINDOW_LABEL = " + label + ";\n" + scripts.core) +
                     closure(scripts.autostart) + closure(scripts.process) + closure(scripts.updater);
  return QString::fromStdString(text);
}

}  // namespace kelvora::shell
