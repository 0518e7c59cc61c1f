// The comparison for the start-up benchmark: a bare Qt Widgets window with one
// label, shown, then quit once the event queue is idle, the same way
// VANTREL_EXIT_WHEN_IDLE ends Vantrel.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <iostream>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("Vantrel start-up baseline");
  label.resize(1360, 860);
  label.show();
  QTimer::singleShot(0, &app, [&app] {
    std::cout << "bare: idle" << std::endl;
    app.quit();
  });
  return app.exec();
}
