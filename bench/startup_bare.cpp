// The reference: a bare Qt main window with a status bar.
#include <QMainWindow>
#include <QStatusBar>

#include "startup_probe.h"

class Bare : public QMainWindow {
 public:
  Bare() {
    resize(442, 253);
    statusBar()->showMessage(QStringLiteral("No Connection"));
  }
};

int main(int argc, char* argv[]) { return runProbe<Bare>(argc, argv); }
