/*
 * Draws a short arc over a faint full circle; a timer tick advances the shared angle and asks for
 * a repaint, which reads it.
 */
#include "app/ActivitySpinner.h"

#include "app/PanelStyle.h"

#include <QPainter>
#include <QTimer>

ActivitySpinner::ActivitySpinner(QWidget* parent)
    : QWidget(parent)
    , m_timer(new QTimer(this)) {
    setFixedSize(sizeHint());
    m_timer->setInterval(60);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 60 ms make a turn in about 720 ms; the remainder takes 330
        // back to 0.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QPen track(PanelStyle::secondaryText(palette()), 2);
    track.setCapStyle(Qt::RoundCap);
    painter.setOpacity(0.3);
    painter.setPen(track);
    painter.drawEllipse(box);
    painter.setOpacity(1.0);
    QPen arc(palette().color(QPalette::WindowText), 2);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // Angles are in sixteenths of a degree and grow counter-clockwise, so the minus sign turns the
    // arc clockwise.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void ActivitySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer->start();
}

void ActivitySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer->stop();
}
