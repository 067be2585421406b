// Renders the window, connected to a device and polling, to a PNG for the
// README (offscreen, no display needed).
//   window_shot PORT OUT.png
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "command_line.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_shot PORT OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  Tostrak_binary_client w;
  w.show();
  // Filled in as from `ostrak-binary-client --host 127.0.0.1 --port PORT`.
  applyCommandLine({QStringLiteral("ostrak-binary-client"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--port"), QString::fromLatin1(argv[1])},
                   w);
  QTest::mouseClick(w.bt_connect, Qt::LeftButton);
  QTest::mouseClick(w.cb_output_polling, Qt::LeftButton);
  QTest::mouseClick(w.cb_input_polling, Qt::LeftButton);
  QTest::mouseClick(w.cb_counter_polling, Qt::LeftButton);
  QTest::mouseClick(w.cb_output0, Qt::LeftButton);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1500) QTest::qWait(50);
  return w.grab().save(QString::fromLatin1(argv[2])) ? 0 : 1;
}
