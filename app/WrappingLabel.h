#pragma once

#include <QLabel>

namespace TextWrap {
struct Lines;
}

/// A plain-text label that keeps the text's own line breaks and wraps at word boundaries; a
/// word wider than the label (a long branch or test name in an error) is broken inside, so
/// nothing is cut off. With a line limit, the text past it is left out and the last line ends
/// in "…".
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    /// Sets the text and lays it out anew.
    void setText(const QString& text);

    /// The most lines shown; 0 (the default) shows them all.
    void setMaximumLines(int lines);
    /// Whether the text did not fit in the line limit at the label's width.
    bool isTruncated() const { return m_truncated; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The lines the text takes at `width` (the label's own width by default).
    QStringList lines(int width = -1) const;

Q_SIGNALS:
    void truncationChanged(bool truncated);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int innerWidth(int width) const;
    /// The text wrapped at `width` (the label's own width by default), within the line limit.
    TextWrap::Lines wrapped(int width = -1) const;
    void updateTruncation();

    int m_maximumLines = 0;
    bool m_truncated = false;
};
