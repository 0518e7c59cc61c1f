#pragma once
// The one place where UTF-8 std::string and QString meet. Every other UI file
// converts through these helpers so text never takes a detour through Latin-1
// or the locale's codec.
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline QString to_qstring(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string to_std_string(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline QStringList to_qstring_list(const std::vector<std::string>& items) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(items.size()));
  for (const auto& item : items) out.append(to_qstring(item));
  return out;
}

inline std::vector<std::string> to_std_strings(const QStringList& items) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(items.size()));
  for (const auto& item : items) out.push_back(to_std_string(item));
  return out;
}

}  // namespace vantrel
