#pragma once

#include <QLabel>

/// A one-line label whose digits all take the width of the widest one, so a count or position
/// does not shift as it changes, whatever the font's own digits do.
class TabularLabel : public QLabel {
    Q_OBJECT
public:
    explicit TabularLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    /// How wide `text` is drawn in this label's font.
    qreal tabularWidth(const QString& text) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal digitWidth() const;
};
