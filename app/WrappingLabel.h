#pragma once

#include <QLabel>

/// A plain-text label that wraps at word boundaries and, where one word is wider than the
/// label (a long branch or test name in an error), inside the word, so nothing is cut off.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    /// Lays the text out for `width`; returns the height it takes.
    qreal layOut(class QTextLayout& layout, qreal width) const;
};
