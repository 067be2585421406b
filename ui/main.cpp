#include <QApplication>

#include "main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  Tostrak_binary_client window;
  window.show();
  return app.exec();
}
