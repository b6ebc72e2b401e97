/*
 * Tests the quoting rule that turns a string into one shell word, first against a table of fixed
 * answers and then by letting real login shells read random quoted strings back. Both tests also
 * pass each argument to the relay's own function and demand the same word, so a change to one rule
 * without the other fails here. The shell test runs once for each row that `addLoginShellRows()`
 * adds.
 */
#include "hostclient/ShellWord.h"
#include "relay-service/HostWords.h"
#include "tests/support/LoginShells.h"

#include <QRandomGenerator>
#include <QtTest>

class TestShellWord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void knownWords_data();
    void knownWords();
    void readBackByRealShell_data();
    void readBackByRealShell();
};

void TestShellWord::knownWords_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("word");
    QTest::addRow("plain branch") << u"feature/login-2.0_b"_qs << u"feature/login-2.0_b"_qs;
    QTest::addRow("every safe sign") << u"a_b@c%d+e=f:g,h.i/j-k"_qs << u"a_b@c%d+e=f:g,h.i/j-k"_qs;
    // Unquoted, an empty argument would vanish from the command line and those after it would move
    // up one place.
    QTest::addRow("empty") << QString() << u"''"_qs;
    QTest::addRow("blank") << u"Ana Lu"_qs << u"'Ana Lu'"_qs;
    // Nothing can be escaped inside single quotes, so the word closes them, adds an escaped
    // apostrophe and opens them again: 'Ana' then \' then 's Mac'.
    QTest::addRow("apostrophe") << u"Ana's Mac"_qs << u"'Ana'\\''s Mac'"_qs;
    QTest::addRow("substitution") << u"$(reboot)"_qs << u"'$(reboot)'"_qs;
    QTest::addRow("non-ASCII") << u"Zoë"_qs << u"'Zoë'"_qs;
    // zsh runs a word "=ls" as the path of ls; an equals sign further in is plain text.
    QTest::addRow("leading equals") << u"=ls"_qs << u"'=ls'"_qs;
    QTest::addRow("lone equals") << u"="_qs << u"'='"_qs;
    QTest::addRow("inner equals") << u"a=b"_qs << u"a=b"_qs;
    QTest::addRow("leading tilde") << u"~root"_qs << u"'~root'"_qs;
    // A shell may expand a tilde right after an equals sign, so this is quoted although `a=b` is
    // not.
    QTest::addRow("tilde after equals") << u"a=~"_qs << u"'a=~'"_qs;
    QTest::addRow("line break") << u"a\nb"_qs << u"'a\nb'"_qs;
    QTest::addRow("right-to-left override") << u"\u202Eevil"_qs << u"'\u202Eevil'"_qs;
}

// The app's rule and the relay's copy of it (which has no Qt) agree on every word.
void TestShellWord::knownWords() {
    QFETCH(QString, argument);
    QFETCH(QString, word);
    QCOMPARE(shellWord(argument), word);
    QCOMPARE(host_words::shellWord(argument.toStdString()), word.toStdString());
}

void TestShellWord::readBackByRealShell_data() {
    addLoginShellRows();
}

// Random arguments, quoted and read back by each login shell a build host may have, come back
// byte for byte. The relay's copy of the rule writes the very same words.
void TestShellWord::readBackByRealShell() {
    QFETCH(QString, loginShell);
    // A shell that is not installed fails its row instead of skipping it.
    QVERIFY2(QFileInfo(loginShell).isExecutable(),
             qPrintable(loginShell + u" is not installed"_qs));
    const QStringList pieces{
        u"a"_qs,  u"Z"_qs,    u"7"_qs,     u" "_qs,    u"\t"_qs,      u"\n"_qs,  u"'"_qs, u"\""_qs,
        u"\\"_qs, u"$"_qs,    u"$(id)"_qs, u"`id`"_qs, u"${HOME}"_qs, u"*"_qs,   u"?"_qs, u"~"_qs,
        u"#"_qs,  u";"_qs,    u"&"_qs,     u"|"_qs,    u"<"_qs,       u">"_qs,   u"("_qs, u"!"_qs,
        u"é"_qs,  u"日本"_qs, u"🚀"_qs,     u"-"_qs,    u"--x"_qs,     u"="_qs,   u"%"_qs, u"''"_qs,
        u"ls"_qs, u"=ls"_qs,  u"=sh"_qs,   u"a=~"_qs,  u"{a,b}"_qs,   u"[a]"_qs, u"^"_qs, u"@"_qs,
        u"+"_qs,  u":"_qs,    u","_qs,     u"."_qs,    u"/"_qs,       u"_"_qs};
    auto* random = QRandomGenerator::global();
    for (int round = 0; round < 5; ++round) {
        // The list starts with an empty argument, so each round covers that case whatever the
        // random lengths turn out to be.
        QStringList arguments{QString()};
        for (int i = 0; i < 150; ++i) {
            QString argument;
            // The upper bound is exclusive: an argument has 0 to 7 pieces.
            const int length = random->bounded(0, 8);
            for (int j = 0; j < length; ++j)
                argument += pieces.at(random->bounded(pieces.size()));
            arguments << argument;
        }
        QStringList quoted;
        for (const QString& argument : arguments) {
            quoted << shellWord(argument);
            QCOMPARE(host_words::shellWord(argument.toStdString()),
                     shellWord(argument).toStdString());
        }
        QString error;
        // One call carries all 151 words of the round. A word that the shell splits, drops or
        // expands changes the list, and the comparison below fails.
        const QStringList echoed = wordsPrintedBy(loginShell, quoted, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(echoed, arguments);
    }
}

QTEST_GUILESS_MAIN(TestShellWord)
#include "tst_shellword.moc"
