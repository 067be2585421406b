// A check box that reports every mouse-button release it receives.
//
// The release is first handled as usual, so a completed left click has
// already flipped the box when mouseUp is emitted. A right or middle press is
// accepted, so that its release comes back to this box; it flips nothing.
#pragma once

#include <QCheckBox>
#include <QMouseEvent>

class TMouseUpCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  using QCheckBox::QCheckBox;

 signals:
  void mouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position);

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    QCheckBox::mousePressEvent(e);
    if (e->button() != Qt::LeftButton) e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    QCheckBox::mouseReleaseEvent(e);
    e->accept();
    emit mouseUp(e->button(), e->modifiers(), e->position().toPoint());
  }
};
