#include <QApplication>
#include <cstdio>

#include "command_line.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
  // --help and --version answer on the terminal, with no display needed and
  // no window opened.
  if (const auto done = answerWithoutWindow(argc, argv)) return *done;
  QApplication app(argc, argv);
  // Ties the window to its menu entry (and its icon) on Wayland desktops.
  QGuiApplication::setDesktopFileName(QStringLiteral("ostrak-binary-client"));
  Tostrak_binary_client window;
  // --host and --port fill the boxes; nothing connects before Connect.
  for (const QString& line : applyCommandLine(QCoreApplication::arguments(), window))
    std::fprintf(stderr, "ostrak-binary-client: %s\n", line.toLocal8Bit().constData());
  window.show();
  return app.exec();
}
