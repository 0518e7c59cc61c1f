/*
 * Builds one QFileDialog from a request, runs it and returns the first path picked, or an empty
 * string when the operator cancels. The request's mode sets what can be picked, and a save also
 * keeps the default suffix in step with the selected type.
 */
#include "ui/workflow_dialogs/file_chooser.h"

#include <QFileDialog>
#include <QRegularExpression>

namespace vantrel {

namespace {

// "Label (*.vantrel.zip)" → "zip": what a bare name gets under that type.
QString suffix_of_filter(const QString& filter, const QString& fallback) {
  // Captures the first pattern only, up to a space or ")": "Audio (*.mp3 *.wav)" gives "mp3". "All
  // files (*)" has no "*." and "(*.*)" captures "*", so both end in the fallback.
  static const QRegularExpression first_pattern(QStringLiteral("\\(\\*\\.([^ )]+)"));
  const QRegularExpressionMatch match = first_pattern.match(filter);
  if (!match.hasMatch()) return fallback;
  const QString extension = match.captured(1);
  if (extension == QStringLiteral("*")) return fallback;
  return extension.section('.', -1);
}

}  // namespace

QString run_file_chooser(QWidget* parent, const FileChooserRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setNameFilters(request.filters);
  switch (request.mode) {
    case FileChooserRequest::Mode::folder:
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly, true);
      break;
    case FileChooserRequest::Mode::open_file:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case FileChooserRequest::Mode::save_file:
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      dialog.setDefaultSuffix(request.default_suffix);
      if (!request.suggested_name.isEmpty()) dialog.selectFile(request.suggested_name);
      // Capturing by reference holds because the dialog and the request both outlive exec().
      QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                       [&dialog, &request](const QString& filter) {
                         dialog.setDefaultSuffix(suffix_of_filter(filter, request.default_suffix));
                       });
      break;
  }
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace vantrel
