/*
 * Wraps plain text greedily: wrap() unifies the line breaks and passes each paragraph to
 * wrapParagraph(), which fills lines word by word and calls breakWord() for a word wider than a
 * line. The line limit is applied last, to the finished lines.
 */
#include "app/TextWrap.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace TextWrap {
namespace {
const QString ellipsis = QStringLiteral("…");

/// Where a piece of a word that is too long may end, in preference to any character: after
/// the punctuation that joins the parts of a name or path.
qsizetype softBreak(const QString& piece) {
    // Starts before the final character, so the rest after the break is never empty: "src/app/Te"
    // gives 8, splitting into "src/app/" and "Te".
    for (qsizetype i = piece.size() - 1; i > 0; --i) {
        if (QStringView(u"./-_:,;)").contains(piece[i - 1]))
            return i;
    }
    return -1;
}

/// Splits `word` into pieces no wider than `width`, between whole characters.
QStringList breakWord(const QString& word, const QFontMetricsF& metrics, qreal width) {
    QStringList pieces;
    QString piece;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    qsizetype start = 0;
    // Moving by graphemes keeps surrogate pairs and combining marks together.
    while (graphemes.toNextBoundary() >= 0) {
        const qsizetype end = graphemes.position();
        const QString character = word.mid(start, end - start);
        start = end;
        // A piece takes its first character whatever its width, so the loop always advances. With
        // room for six equal characters, "ab/cdefgh" becomes "ab/" and "cdefgh".
        if (!piece.isEmpty() && metrics.horizontalAdvance(piece + character) > width) {
            const qsizetype soft = softBreak(piece);
            pieces << (soft > 0 ? piece.left(soft) : piece);
            piece = soft > 0 ? piece.mid(soft) : QString();
        }
        piece += character;
    }
    if (!piece.isEmpty())
        pieces << piece;
    return pieces;
}

/// Appends the lines of one paragraph (text without line breaks) to `lines`.
void wrapParagraph(const QString& paragraph, const QFontMetricsF& metrics, qreal width,
                   QStringList& lines) {
    static const QRegularExpression spaces(QStringLiteral("[ \\t]+"));
    QString line;
    for (const QString& word : paragraph.split(spaces, Qt::SkipEmptyParts)) {
        const QString joined = line.isEmpty() ? word : line + u' ' + word;
        if (metrics.horizontalAdvance(joined) <= width) {
            line = joined;
            continue;
        }
        if (!line.isEmpty())
            lines << line;
        line.clear();
        if (metrics.horizontalAdvance(word) <= width) {
            line = word;
            continue;
        }
        QStringList pieces = breakWord(word, metrics, width);
        // The last piece stays open so that following words can join it. SkipEmptyParts rules out
        // empty words, so there is always a piece to take.
        line = pieces.takeLast();
        lines << pieces;
    }
    // Added even when empty, so a blank paragraph keeps its line.
    lines << line;
}
} // namespace

Lines wrap(const QString& text, const QFontMetricsF& metrics, qreal width, int maximumLines) {
    Lines result;
    QString normalised = text;
    // Pairs go first, or each would count as two breaks.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(u'\r', u'\n');
    normalised.replace(QChar::LineSeparator, u'\n');
    normalised.replace(QChar::ParagraphSeparator, u'\n');
    for (const QString& paragraph : normalised.split(u'\n'))
        wrapParagraph(paragraph, metrics, width, result.lines);
    if (maximumLines > 0 && result.lines.size() > maximumLines) {
        result.lines.resize(maximumLines);
        QString& last = result.lines.last();
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width)
            last.chop(1);
        // Trimming removes a space left before the ellipsis: "abc " becomes "abc…".
        last = last.trimmed() + ellipsis;
        result.truncated = true;
    }
    return result;
}
} // namespace TextWrap
