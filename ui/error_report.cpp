/*
 * Passes error messages to the installed sink, or to a modal message box while the sink is empty;
 * runGuarded() turns an exception thrown by a handler into one such report.
 */
#include "error_report.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <exception>

namespace ostrak {

namespace {
std::function<void(const QString&)>& sink() {
  static std::function<void(const QString&)> s;
  return s;
}
}  // namespace

void setErrorSink(std::function<void(const QString&)> s) { sink() = std::move(s); }

void reportError(const QString& message) {
  if (sink()) {
    sink()(message);
    return;
  }
  // A widget still holding the mouse grab would take the clicks meant for the message box.
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), message);
}

void runGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    reportError(QString::fromUtf8(e.what()));
  } catch (...) {
    reportError(QStringLiteral("Unknown error."));
  }
}

}  // namespace ostrak
