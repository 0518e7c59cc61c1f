#include "ui/dnd.h"

#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "core/audio/audio_file_gate.h"
#include "core/model/text.h"
#include "ui/qt_text.h"

namespace vantrel {

namespace {

// Matches six ASCII characters only, so bytes of multi-byte UTF-8 characters never split a name.
bool is_list_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits Tcl list syntax; no value when the text is not a well-formed list.
std::optional<std::vector<std::string>> split_tcl_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    while (i < n && is_list_space(text[i])) ++i;
    if (i >= n) break;
    std::string item;
    if (text[i] == '{') {
      int depth = 1;
      std::size_t j = i + 1;
      for (; j < n && depth > 0; ++j) {
        if (text[j] == '\\' && j + 1 < n) {
          ++j;  // an escaped brace does not count
        } else if (text[j] == '{') {
          ++depth;
        } else if (text[j] == '}') {
          --depth;
        }
      }
      // Unclosed braces make the whole text malformed, and the caller then takes it as a single
      // item.
      if (depth != 0) return std::nullopt;
      // j is one past the closing brace. For "{ab}", i is 0 and j is 4, so 4 - 0 - 2 = 2
      // characters are taken. Backslashes inside braces are kept.
      item.assign(text.substr(i + 1, j - i - 2));
      i = j;
      if (i < n && !is_list_space(text[i])) return std::nullopt;
    } else if (text[i] == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      for (; j < n; ++j) {
        if (text[j] == '\\' && j + 1 < n) {
          item += text[++j];
        } else if (text[j] == '"') {
          closed = true;
          ++j;
          break;
        } else {
          item += text[j];
        }
      }
      if (!closed) return std::nullopt;
      i = j;
      if (i < n && !is_list_space(text[i])) return std::nullopt;
    } else {
      for (; i < n && !is_list_space(text[i]); ++i) {
        if (text[i] == '\\' && i + 1 < n) {
          item += text[++i];
        } else {
          item += text[i];
        }
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Percent-decoded bytes read as UTF-8; broken sequences become U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%20" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  if (is_valid_utf8(bytes)) return bytes;
  return to_std_string(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string path_from_file_uri(std::string_view uri) {
  std::string_view rest = uri.substr(7);  // after "file://"
  const std::size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  std::string_view path = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  // Decoding after the cut lets "%23" become a "#" in the file name instead of ending the path.
  std::string result = percent_decode(path);
  if (!host.empty() && ascii_lower(host) != "localhost") {
    result = "//" + std::string(host) + result;
  }
  // /C:/Music/a.wav names a drive.
  if (result.size() >= 3 && result[0] == '/' && result[2] == ':') result.erase(0, 1);
  return result;
}

}  // namespace

std::vector<std::string> parse_dropped_paths(std::string_view raw_data) {
  if (trim_unicode(raw_data).empty()) return {};
  std::vector<std::string> items;
  if (auto split = split_tcl_list(raw_data)) {
    items = std::move(*split);
  } else {
    items.emplace_back(raw_data);
  }
  std::vector<std::string> paths;
  for (const std::string& raw_item : items) {
    std::string item = trim_unicode(raw_item);
    if (item.empty()) continue;
    if (item.starts_with("file://")) item = path_from_file_uri(item);
    if (!item.empty()) paths.push_back(std::move(item));
  }
  return paths;
}

std::string path_extension(std::string_view path) {
  // Only the last component is searched, so the dot in "/v1.2/readme" is not taken for an
  // extension.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot));
}

DropResult choose_supported_audio_path(const std::vector<std::string>& paths) {
  if (paths.empty()) return {std::nullopt, DROP_UNREADABLE_MESSAGE};
  for (const std::string& path : paths) {
    if (!SUPPORTED_AUDIO_EXTENSIONS.contains(path_extension(path))) continue;
    // The first supported extension decides: for a.txt, b.wav, c.mp3 an unusable b.wav ends the
    // search with the not-found message.
    if (!is_usable_audio_file(path)) return {std::nullopt, DROP_NOT_FOUND_MESSAGE};
    return {path, std::string()};
  }
  return {std::nullopt, DROP_UNSUPPORTED_MESSAGE};
}

DropResult first_supported_audio_path(std::string_view raw_data) {
  return choose_supported_audio_path(parse_dropped_paths(raw_data));
}

DropResult first_supported_audio_path(const QMimeData* data) {
  if (data == nullptr) return choose_supported_audio_path({});
  if (data->hasUrls()) {
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls()) {
      // toLocalFile keeps a host as a network path (//server/share/...).
      std::string path = to_std_string(url.isLocalFile() ? url.toLocalFile() : url.toString());
      if (!path.empty()) paths.push_back(std::move(path));
    }
    // If every URL came out empty, the text below still gets a chance.
    if (!paths.empty()) return choose_supported_audio_path(paths);
  }
  // Without text the empty string yields no paths, which ends in the unreadable message.
  return first_supported_audio_path(data->hasText() ? to_std_string(data->text()) : std::string());
}

// Looks only at the formats on offer, so true does not promise a playable file; that is settled at
// the drop.
bool mime_may_hold_paths(const QMimeData* data) {
  return data != nullptr && (data->hasUrls() || data->hasText());
}

}  // namespace vantrel
