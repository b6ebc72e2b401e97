/*
 * Runs terminalText over a table of texts and compares the whole result. Each row gives the text,
 * whether line breaks may stay, and the expected string, in which a replacement character marks
 * the place of each character taken out. Silently dropping one would therefore fail too.
 */
#include "cli/TerminalText.h"

#include <QtTest>

/// What a text from the host or the relay looks like once it is safe for a terminal.
class TestTerminalText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replacesWhatActsOnTheTerminal_data();
    void replacesWhatActsOnTheTerminal();
};

void TestTerminalText::replacesWhatActsOnTheTerminal_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepLineBreaks");
    QTest::addColumn<QString>("safe");
    const QString r(QChar::ReplacementCharacter);
    QTest::addRow("plain text") << u"feature/login Zoë 日本 🚀"_qs << false
                                << u"feature/login Zoë 日本 🚀"_qs;
    // Only ESC and BEL are replaced; the printable characters between them stay as they are.
    QTest::addRow("escape sequence") << u"\x1b]0;x\x07"_qs << false << r + u"]0;x"_qs + r;
    QTest::addRow("C1 control") << u"a\u009bb"_qs << false << u"a"_qs + r + u"b"_qs;
    QTest::addRow("line break") << u"a\nb"_qs << false << u"a"_qs + r + u"b"_qs;
    // Keeping line breaks covers the line feed alone. The carriage return is still replaced, as it
    // would let later text overwrite the line.
    QTest::addRow("line break kept") << u"a\nb\r"_qs << true << u"a\nb"_qs + r;
    QTest::addRow("line separator") << u"a\u2028b"_qs << true << u"a"_qs + r + u"b"_qs;
    // "Ana" shown as "anA" by a right-to-left override, and the other format characters.
    QTest::addRow("right-to-left override") << u"\u202EAna"_qs << false << r + u"Ana"_qs;
    QTest::addRow("isolates") << u"\u2066a\u2069\u2067b\u2069"_qs << false
                              << r + u"a"_qs + r + r + u"b"_qs + r;
    QTest::addRow("marks and invisibles") << u"\u200Fa\u200Bb\u00ADc\uFEFF"_qs << false
                                          << r + u"a"_qs + r + u"b"_qs + r + u"c"_qs + r;
    // U+E0041 takes two UTF-16 units in a QString but must give one replacement character, so
    // judging the text QChar by QChar would fail here.
    QTest::addRow("beyond the first plane") << u"a\U000E0041b"_qs << false << u"a"_qs + r + u"b"_qs;
}

void TestTerminalText::replacesWhatActsOnTheTerminal() {
    QFETCH(QString, text);
    QFETCH(bool, keepLineBreaks);
    QFETCH(QString, safe);
    QCOMPARE(terminalText(text, keepLineBreaks), safe);
}

QTEST_GUILESS_MAIN(TestTerminalText)
#include "tst_terminaltext.moc"
