/*
 * Checks that CommandWords::split() reads a command line into words much as a shell would, and
 * refuses a line that asks a shell for more than words. Qt Test runs each test slot once per row
 * of the _data slot that shares its name. The last test ties the two directions together: words
 * quoted by CommandWords::quoted() must come back unchanged both from split() and from a login
 * shell.
 */
#include "host-tool/CommandWords.h"
#include "tests/support/LoginShells.h"

#include <QtTest>

/// The host tool's reading of the command line that ssh hands to a forced command.
class TestCommandWords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plainWordsAreRead_data();
    void plainWordsAreRead();
    void moreThanWordsIsRefused_data();
    void moreThanWordsIsRefused();
    void quotedWordsReadBackEverywhere_data();
    void quotedWordsReadBackEverywhere();
};

void TestCommandWords::plainWordsAreRead_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("words");
    QTest::addRow("plain") << u"/usr/bin/tessik-vek-host submit ann feature/x-1.2"_qs
                           << QStringList{u"/usr/bin/tessik-vek-host"_qs, u"submit"_qs, u"ann"_qs,
                                          u"feature/x-1.2"_qs};
    QTest::addRow("blanks and tabs") << u"  a \t b  "_qs << QStringList{u"a"_qs, u"b"_qs};
    QTest::addRow("empty") << u""_qs << QStringList{};
    QTest::addRow("single quotes keep all")
        << u"'Ann Lee' '$(touch F)' '`id`' 'a;b' '=ls' '~root' '\"'"_qs
        << QStringList{u"Ann Lee"_qs, u"$(touch F)"_qs, u"`id`"_qs, u"a;b"_qs,
                       u"=ls"_qs,     u"~root"_qs,      u"\""_qs};
    // Unescaped, the line is 'O'\''Neil': a quoted O, a backslashed apostrophe outside quotes and
    // a quoted Neil. No blank stands between them, so they form one word.
    QTest::addRow("apostrophe as the app writes it")
        << u"'O'\\''Neil'"_qs << QStringList{u"O'Neil"_qs};
    QTest::addRow("empty word") << u"a '' \"\""_qs << QStringList{u"a"_qs, u""_qs, u""_qs};
    QTest::addRow("quotes join a word") << u"a'b c'\"d\""_qs << QStringList{u"ab cd"_qs};
    QTest::addRow("backslash outside quotes")
        << u"a\\ b \\; \\$x \\\\"_qs << QStringList{u"a b"_qs, u";"_qs, u"$x"_qs, u"\\"_qs};
    QTest::addRow("backslash in double quotes")
        << u"\"a\\\"b\\\\c\\d\\$\""_qs << QStringList{u"a\"b\\c\\d$"_qs};
    QTest::addRow("backslash in single quotes") << u"'a\\'"_qs << QStringList{u"a\\"_qs};
    QTest::addRow("line break in quotes")
        << u"'a\nb' \"c\nd\""_qs << QStringList{u"a\nb"_qs, u"c\nd"_qs};
    // Here the backslash does not keep the next character: it and the line break both vanish, as
    // when a shell continues a line.
    QTest::addRow("backslash joins lines") << u"ab\\\ncd"_qs << QStringList{u"abcd"_qs};
    // An equals sign matters only at the start of a word, and U+202E, which reverses the text
    // direction on display, passes as an ordinary character.
    QTest::addRow("inner equals and non-ASCII")
        << u"a=b Zoë \u202Eevil"_qs << QStringList{u"a=b"_qs, u"Zoë"_qs, u"\u202Eevil"_qs};
}

void TestCommandWords::plainWordsAreRead() {
    QFETCH(QString, line);
    const CommandWords::Split split = CommandWords::split(line);
    QCOMPARE(split.problem, std::nullopt);
    QTEST(split.words, "words");
}

void TestCommandWords::moreThanWordsIsRefused_data() {
    QTest::addColumn<QString>("line");
    for (const char* op : {";", "|", "&", "&&", "<", ">", "(", ")", "`", "$", "*", "?", "[", "{",
                           "}", "#", "!", "^"})
        QTest::addRow("unquoted %s", op)
            << u"tessik-vek-host status "_qs + QString::fromLatin1(op) + u"x"_qs;
    QTest::addRow("a second command") << u"tessik-vek-host status; touch F"_qs;
    QTest::addRow("a pipe") << u"tessik-vek-host status|sh"_qs;
    QTest::addRow("substitution") << u"tessik-vek-host submit $(touch F) main"_qs;
    // Double quotes do not stop a shell from substituting, so $( and a backquote are refused
    // inside them too.
    QTest::addRow("substitution in double quotes") << u"tessik-vek-host \"$(touch F)\""_qs;
    QTest::addRow("backquote in double quotes") << u"tessik-vek-host \"`id`\""_qs;
    QTest::addRow("line break") << u"tessik-vek-host status\ntouch F"_qs;
    QTest::addRow("leading tilde") << u"tessik-vek-host log ~root"_qs;
    // zsh replaces a leading =ls with the path of ls; a=b is accepted above.
    QTest::addRow("leading equals") << u"=ls"_qs;
    QTest::addRow("control character") << u"tessik-vek-host status a\rb"_qs;
    QTest::addRow("open single quote") << u"tessik-vek-host 'status"_qs;
    QTest::addRow("open double quote") << u"tessik-vek-host \"status"_qs;
    QTest::addRow("trailing backslash") << u"tessik-vek-host status\\"_qs;
}

void TestCommandWords::moreThanWordsIsRefused() {
    QFETCH(QString, line);
    const CommandWords::Split split = CommandWords::split(line);
    // A refusal carries a text and no words at all, not even the good ones before the fault, so a
    // caller cannot run the front part of a refused line.
    QVERIFY(split.problem);
    QVERIFY(!split.problem->isEmpty());
    QCOMPARE(split.words, QStringList{});
}

void TestCommandWords::quotedWordsReadBackEverywhere_data() {
    addLoginShellRows();
}

// What authorize writes into a forced command is read by the account's login shell, and what the
// app sends by split(): both read the same words back.
void TestCommandWords::quotedWordsReadBackEverywhere() {
    QFETCH(QString, loginShell);
    // An empty word would disappear and a line break would split the command if quoted() left them
    // bare; the path needs no quoting and must survive it as well.
    const QStringList words{u"Ann Lee"_qs,    u"O'Neil"_qs, u"$(touch F)"_qs, u"`id`"_qs,
                            u"a;b"_qs,        u"=ls"_qs,    u"~root"_qs,      u"a\nb"_qs,
                            u"\u202Eevil"_qs, u""_qs,       u"\\\"'"_qs,      u"/usr/bin/x"_qs};
    QStringList quoted;
    for (const QString& word : words)
        quoted << CommandWords::quoted(word);
    QCOMPARE(CommandWords::split(quoted.join(u' ')).words, words);
    QString error;
    QCOMPARE(wordsPrintedBy(loginShell, quoted, &error), words);
    QCOMPARE(error, QString());
}

QTEST_GUILESS_MAIN(TestCommandWords)
#include "tst_commandwords.moc"
