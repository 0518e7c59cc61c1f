#pragma once
// The open, save and folder choosers of the safety commands, behind one seam:
// the program runs Qt's file dialog, tests put in a function that answers the
// path (and can read what was asked).
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace vantrel {

struct FileChooserRequest {
  enum class Mode { open_file, save_file, folder };
  Mode mode = Mode::open_file;
  QString title;
  // Name filters in Qt's form, "Label (*.a *.b)", the first one selected.
  QStringList filters;
  // Save: the suggested file name; its extension is added to a typed name
  // that has none.
  QString suggested_name;
  QString default_suffix;
};

// The chosen path, or empty text when the operator cancelled.
using FileChooser = std::function<QString(QWidget* parent, const FileChooserRequest& request)>;

// Qt's file dialog for the request. For a save, a typed name without an
// extension takes the extension of the selected type.
QString run_file_chooser(QWidget* parent, const FileChooserRequest& request);

}  // namespace vantrel
