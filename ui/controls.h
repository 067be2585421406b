// The window's own kinds of check box and push button, promoted in
// main_window.ui in place of Qt's.
//
// TCheckBox: a completed left click anywhere inside the box's rectangle
// flips it (Qt counts only the indicator and the caption's text).
// TMouseUpCheckBox: also reports every mouse-button release it receives. The
// release is first handled as usual, so a completed left click has already
// flipped the box when mouseUp is emitted. A right or middle press is
// accepted, so that its release comes back to this box; it flips nothing.
// TPushButton: Enter and Return click the focused button, as Space does.
#pragma once

#include <QCheckBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>

class TCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  using QCheckBox::QCheckBox;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

class TMouseUpCheckBox : public TCheckBox {
  Q_OBJECT
 public:
  using TCheckBox::TCheckBox;

 signals:
  void mouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position);

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    TCheckBox::mousePressEvent(e);
    if (e->button() != Qt::LeftButton) e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    TCheckBox::mouseReleaseEvent(e);
    e->accept();
    emit mouseUp(e->button(), e->modifiers(), e->position().toPoint());
  }
};

class TPushButton : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Enter on the numeric keypad comes with the keypad modifier; any other
    // modifier (Ctrl+Return, ...) is left to Qt.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
        (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (!e->isAutoRepeat()) click();
      e->accept();
      return;
    }
    QPushButton::keyPressEvent(e);
  }
};
