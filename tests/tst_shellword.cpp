#include "HostWords.h"
#include "ShellWord.h"

#include <QProcess>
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
    QTest::addRow("empty") << QString() << u"''"_qs;
    QTest::addRow("blank") << u"Ana Lu"_qs << u"'Ana Lu'"_qs;
    QTest::addRow("apostrophe") << u"Ana's Mac"_qs << u"'Ana'\\''s Mac'"_qs;
    QTest::addRow("substitution") << u"$(reboot)"_qs << u"'$(reboot)'"_qs;
    QTest::addRow("non-ASCII") << u"Zoë"_qs << u"'Zoë'"_qs;
    // zsh runs a word "=ls" as the path of ls; an equals sign further in is plain text.
    QTest::addRow("leading equals") << u"=ls"_qs << u"'=ls'"_qs;
    QTest::addRow("lone equals") << u"="_qs << u"'='"_qs;
    QTest::addRow("inner equals") << u"a=b"_qs << u"a=b"_qs;
    QTest::addRow("leading tilde") << u"~root"_qs << u"'~root'"_qs;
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
    QTest::addColumn<QString>("shell");
    QTest::addRow("sh") << u"/bin/sh"_qs;
    QTest::addRow("bash") << u"/bin/bash"_qs;
    QTest::addRow("zsh") << u"/usr/bin/zsh"_qs;
}

// Random arguments, quoted and read back by each login shell a build host may have, come back
// byte for byte. The relay's copy of the rule writes the very same words.
void TestShellWord::readBackByRealShell() {
    QFETCH(QString, shell);
    QVERIFY2(QFileInfo(shell).isExecutable(), qPrintable(shell + u" is not installed"_qs));
    const QStringList pieces{
        u"a"_qs,  u"Z"_qs,    u"7"_qs,     u" "_qs,    u"\t"_qs,      u"\n"_qs,  u"'"_qs, u"\""_qs,
        u"\\"_qs, u"$"_qs,    u"$(id)"_qs, u"`id`"_qs, u"${HOME}"_qs, u"*"_qs,   u"?"_qs, u"~"_qs,
        u"#"_qs,  u";"_qs,    u"&"_qs,     u"|"_qs,    u"<"_qs,       u">"_qs,   u"("_qs, u"!"_qs,
        u"é"_qs,  u"日本"_qs, u"🚀"_qs,     u"-"_qs,    u"--x"_qs,     u"="_qs,   u"%"_qs, u"''"_qs,
        u"ls"_qs, u"=ls"_qs,  u"=sh"_qs,   u"a=~"_qs,  u"{a,b}"_qs,   u"[a]"_qs, u"^"_qs, u"@"_qs,
        u"+"_qs,  u":"_qs,    u","_qs,     u"."_qs,    u"/"_qs,       u"_"_qs};
    auto* random = QRandomGenerator::global();
    for (int round = 0; round < 5; ++round) {
        QStringList arguments{QString()};
        for (int i = 0; i < 150; ++i) {
            QString argument;
            const int length = random->bounded(0, 8);
            for (int j = 0; j < length; ++j)
                argument += pieces.at(random->bounded(pieces.size()));
            arguments << argument;
        }
        QString script = u"printf '%s\\036'"_qs;
        for (const QString& argument : arguments) {
            script += u' ' + shellWord(argument);
            QCOMPARE(host_words::shellWord(argument.toStdString()),
                     shellWord(argument).toStdString());
        }

        QProcess process;
        process.start(shell, {u"-c"_qs, script});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        QList<QByteArray> echoed = process.readAllStandardOutput().split('\036');
        QCOMPARE(echoed.takeLast(), QByteArray());
        QCOMPARE(echoed.size(), arguments.size());
        for (qsizetype i = 0; i < arguments.size(); ++i)
            QCOMPARE(echoed.at(i), arguments.at(i).toUtf8());
    }
}

QTEST_GUILESS_MAIN(TestShellWord)
#include "tst_shellword.moc"
