#include <QApplication>

#include "main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Ties the window to its menu entry (and its icon) on Wayland desktops.
  QGuiApplication::setDesktopFileName(QStringLiteral("ostrak-binary-client"));
  Tostrak_binary_client window;
  window.show();
  return app.exec();
}
