// Dropped paths: the raw-text rules on the parser itself, the choice of the
// first playable file on real files, and Qt's own drop data.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QUrl>

#include <fstream>

#include "test_app_support.h"
#include "ui/dnd.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Checks how dropped data turns into one playable file path or a message for the user. The parser
// tests are plain tables of raw text and expected paths and touch no files. The DropChoice tests
// go one step further: they create files in a temporary folder, pass text or QMimeData to
// first_supported_audio_path(), and expect a pair of which one half is filled, the path on success
// or the message on failure.
TEST(DroppedPaths, RawTextParsing) {
  // An empty host or "localhost" in any case is dropped from a file URI, while another host
  // becomes a "//server" path. The slash before a drive letter goes too, a query or fragment is
  // cut off, and a byte that is not valid UTF-8 turns into U+FFFD.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{C:/My Music/Intro Bell.mp3} C:/fx/door.wav", {"C:/My Music/Intro Bell.mp3", "C:/fx/door.wav"}},
      {"file:///C:/Music/Intro%20Bell.mp3", {"C:/Music/Intro Bell.mp3"}},
      {"file://localhost/C:/x.wav", {"C:/x.wav"}},
      {"file://LocalHost/a.wav", {"/a.wav"}},
      {"file://server/share/x.wav", {"//server/share/x.wav"}},
      {"file:///home/user/cue.ogg", {"/home/user/cue.ogg"}},
      {"file:///home/user/cue.ogg?x=1#part", {"/home/user/cue.ogg"}},
      {"file:///bad%FFname.wav", {"/bad\uFFFDname.wav"}},
      // Escapes in either case; a "%" without two hex digits stays.
      {"file:///caf%c3%A9%2g%4.wav", {"/caf\u00E9%2g%4.wav"}},
      // The URI test is case-sensitive: a plain path.
      {"FILE:///C:/x.wav", {"FILE:///C:/x.wav"}},
      // Not a well-formed list: the whole text is one item.
      {"{C:/a.mp3", {"{C:/a.mp3"}},
      {"{a}b c", {"{a}b c"}},
      {"\"unclosed.wav", {"\"unclosed.wav"}},
      {"{outer {inner} end.wav}", {"outer {inner} end.wav"}},
      {"\"/a b/c.wav\" d\\ e.mp3", {"/a b/c.wav", "d e.mp3"}},
      {"file:///a.wav\r\nfile:///b%20c.ogg\r\n", {"/a.wav", "/b c.ogg"}},
      {"{   } x.wav", {"x.wav"}},
      {"   \n\t ", {}},
      {"", {}},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(parse_dropped_paths(raw), expected) << raw;
}

TEST(DroppedPaths, ExtensionOfTheLastComponent) {
  // The extension is lower-cased and taken from the last dot of the last component. A dot in a
  // folder name does not count, nor does one that starts the file name, so ".mp3" has no
  // extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/cue.WAV", ".wav"}, {"/x/.mp3", ""},       {"/x.y/cue", ""},
      {"C:\\fx\\a.Ogg", ".ogg"}, {"a.tar.mp3", ".mp3"}, {"", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(path_extension(path), ext) << path;
}

class DropChoice : public ::testing::Test {
 protected:
  std::string make_file(const std::string& name) {
    const fs::path path = dir_.path() / name;
    // One byte of text is enough, since the choice goes by name and existence and not by audio
    // content. The temporary stream closes at the end of the statement, so the file is complete
    // when the path is returned.
    std::ofstream(path) << "x";
    return path.string();
  }
  testing::TempDir dir_;
};

TEST_F(DropChoice, FirstSupportedExistingFileOrTheRightMessage) {
  const std::string notes = make_file("notes.txt");
  const std::string cue = make_file("cue.WAV");
  const std::string spaced = make_file("Intro Bell.mp3");
  const std::string only_ext = make_file(".mp3");
  // A folder with a playable extension: it passes the extension test but is no file, so it must
  // end in the "not found" message.
  fs::create_directory(dir_.path() / "music.mp3");
  const std::string folder = (dir_.path() / "music.mp3").string();
  // Never created, to stand for a supported path that leads nowhere.
  const std::string gone = (dir_.path() / "gone.ogg").string();
  struct Case {
    std::string raw;
    std::optional<std::string> path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{" + notes + "} {" + cue + "}", cue, ""},
      {"{" + spaced + "}", spaced, ""},
      {"file://" + dir_.path().string() + "/Intro%20Bell.mp3", spaced, ""},
      // Only the first supported path is tried.
      {"{" + gone + "} {" + cue + "}", std::nullopt, DROP_NOT_FOUND_MESSAGE},
      {"{" + folder + "}", std::nullopt, DROP_NOT_FOUND_MESSAGE},
      {"{" + only_ext + "} {" + notes + "}", std::nullopt, DROP_UNSUPPORTED_MESSAGE},
      {"{C:/a.mp3", std::nullopt, DROP_NOT_FOUND_MESSAGE},
      {"FILE://" + cue, std::nullopt, DROP_NOT_FOUND_MESSAGE},
      {"  \t", std::nullopt, DROP_UNREADABLE_MESSAGE},
  };
  for (const Case& c : cases) {
    // The first half is the chosen path, the second the message, which is empty on success.
    const DropResult result = first_supported_audio_path(c.raw);
    EXPECT_EQ(result.first, c.path) << c.raw;
    EXPECT_EQ(result.second, c.message) << c.raw;
  }
}

TEST_F(DropChoice, QtDropDataUrlsUriListAndText) {
  testing::test_app();
  const std::string notes = make_file("notes.txt");
  // The space in the name makes each form of drop data prove that it decodes back to the real
  // path.
  const std::string cue = make_file("Walk In.ogg");
  auto local = [](const std::string& path) { return QUrl::fromLocalFile(to_qstring(path)); };

  QMimeData urls;
  urls.setUrls({local(notes), local(cue)});
  EXPECT_EQ(first_supported_audio_path(&urls), DropResult(cue, ""));

  QMimeData uri_list;
  // Raw list bytes as another program would supply them, with the space percent-encoded and the
  // line ended by CRLF.
  uri_list.setData("text/uri-list", local(cue).toEncoded() + "\r\n");
  EXPECT_EQ(first_supported_audio_path(&uri_list), DropResult(cue, ""));

  QMimeData text;
  text.setText(to_qstring("{" + cue + "}"));
  EXPECT_EQ(first_supported_audio_path(&text), DropResult(cue, ""));

  QMimeData web;
  // The address ends in a supported extension, so it gets past that test and fails because no such
  // local file exists.
  web.setUrls({QUrl("https://example.org/cue.mp3")});
  EXPECT_EQ(first_supported_audio_path(&web), DropResult(std::nullopt, DROP_NOT_FOUND_MESSAGE));

  QMimeData folder_only;
  folder_only.setUrls({QUrl::fromLocalFile(to_qstring(dir_.path().string()))});
  EXPECT_EQ(first_supported_audio_path(&folder_only),
            DropResult(std::nullopt, DROP_UNSUPPORTED_MESSAGE));

  QMimeData empty;
  EXPECT_FALSE(mime_may_hold_paths(&empty));
  EXPECT_EQ(first_supported_audio_path(&empty), DropResult(std::nullopt, DROP_UNREADABLE_MESSAGE));
  // A null pointer is treated like empty data and gives the same message.
  EXPECT_EQ(first_supported_audio_path(static_cast<const QMimeData*>(nullptr)).second,
            DROP_UNREADABLE_MESSAGE);
}

}  // namespace
}  // namespace vantrel
