#pragma once
// Records every address QDesktopServices is asked to open, for each scheme
// the program opens, while it exists: the system's browser and mail program
// are never started by a test. A test file that uses it ends with
// #include "moc_url_recorder.cpp".
#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <string>
#include <vector>

namespace vantrel::testing {

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  UrlRecorder() {
    for (const char* scheme : SCHEMES) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~UrlRecorder() override {
    for (const char* scheme : SCHEMES) QDesktopServices::unsetUrlHandler(scheme);
  }
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;

  std::vector<std::string> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }

 private:
  static constexpr const char* SCHEMES[] = {"https", "http", "mailto"};
};

}  // namespace vantrel::testing
