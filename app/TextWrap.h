#pragma once

#include <QFontMetricsF>
#include <QString>
#include <QStringList>

/// Breaking plain text into lines of a given width: at the text's own line breaks, then at
/// spaces; inside a word only where that word alone is wider than the line.
namespace TextWrap {
struct Lines {
    QStringList lines;
    /// Whether lines were left out to keep within the limit (the last one then ends in "…").
    bool truncated = false;
};

/// `text` as lines no wider than `width` (a single character wider than the line still gets
/// a line of its own), at most `maximumLines` of them when that is above 0.
Lines wrap(const QString& text, const QFontMetricsF& metrics, qreal width, int maximumLines = 0);
} // namespace TextWrap
