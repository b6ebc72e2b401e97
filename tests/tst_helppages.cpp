/*
 * Feeds help text to the generator at VEK_HELPPAGES_PATH and checks the man page, bash completion
 * and zsh completion it prints. Most checks use the small kHelp text; the last test takes the real
 * --help of three built programs and also reads their compressed pages from VEK_MAN_DIR. Text for
 * a shell goes through writeTemporary() into a scratch folder, then shell() sources or parses it
 * and returns the exit code with the merged output. Completion is tried as bash does it:
 * COMP_WORDS and COMP_CWORD are set, the function is called, and COMPREPLY is printed sorted on
 * one line.
 */
#include <QtTest>

namespace {
/// Runs the generator on `help`: its standard output, or an empty string when it failed.
QString generate(const QString& mode, const QString& program, const QByteArray& help,
                 const QStringList& more = {}) {
    QProcess process;
    process.start(QStringLiteral(VEK_HELPPAGES_PATH),
                  QStringList{mode, program, u"a summary"_qs} + more);
    process.write(help);
    // Closing the channel gives the generator its end of input once the help has been written. A
    // reader that waits for the end would otherwise sit there until the 10 second limit.
    process.closeWriteChannel();
    process.waitForFinished(10000);
    return process.exitCode() == 0 ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
}

QByteArray helpOf(const QString& program) {
    QProcess process;
    process.start(program, {u"--help"_qs});
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

/// What `shell -c script` prints, with its errors; exit code first.
std::pair<int, QString> shell(const QString& shell, const QString& script) {
    QProcess process;
    // Merged channels put a shell's complaint into the compared text, so a failed row shows the
    // reason and not just a wrong result.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(shell, {u"-c"_qs, script});
    process.waitForFinished(10000);
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

// Returns the full path for use in a script. The file is closed when this returns, so its text is
// on disk before a shell reads it.
QString writeTemporary(QTemporaryDir& dir, const QString& name, const QString& text) {
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(text.toUtf8());
    return file.fileName();
}

// Each odd entry is one parsing case: a description that repeats its term and runs over two lines,
// a term too long to share its line, a leading dot, a backslash, and a closing paragraph that
// belongs to no option.
const QByteArray kHelp = "Usage: vek-demo [OPTIONS] COMMAND\n"
                         "\n"
                         "Does demo things.\n"
                         "\n"
                         "Commands:\n"
                         "  fetch URL              fetch URL: the whole of it,\n"
                         "                         and no more\n"
                         "  init --name NAME [--force]\n"
                         "                         write a \"new\" one\n"
                         "  .hidden                a name that starts with a dot\n"
                         "\n"
                         "Options:\n"
                         "  --config FILE          the configuration (C:\\temp is fine)\n"
                         "  -q, --quiet            say less\n"
                         "\n"
                         "Exit status: 0 done, 2 usage error.\n";
/// A tessik-vek whose host has three branches and some lines that no branch can be.
const char kFakeBranches[] = R"(#!/bin/sh
[ "$1" = branches ] || exit 2
printf '%s\n' main feature/login feature/night '$(touch ran)' '`touch ran`' 'a b'
printf 'x\033]0;t\007\n'
)";
} // namespace

/// Man pages and completion are made from each program's --help at build time.
class TestHelpPages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void manPageFollowsTheHelpText();
    void bashCompletionOffersCommandsOptionsAndFiles_data();
    void bashCompletionOffersCommandsOptionsAndFiles();
    void zshCompletionIsValid();
    void appCompletionOffersTheHostsBranches_data();
    void appCompletionOffersTheHostsBranches();
    void everyProgramsHelpMakesCleanPages_data();
    void everyProgramsHelpMakesCleanPages();
};

void TestHelpPages::manPageFollowsTheHelpText() {
    // The man mode takes the date as one more argument after the summary, which keeps the expected
    // .TH line fixed.
    const QString man = generate(u"man"_qs, u"vek-demo"_qs, kHelp, {u"2026-12-18"_qs});
    QVERIFY(!man.isEmpty());
    // The parts are in roff: a hyphen becomes \-, and \& before .hidden keeps its dot from being
    // taken for a request. The backslash of C:\temp must come out as \e, since roff would read \t
    // as a tab.
    const QStringList expected{
        u".TH VEK-DEMO 1 \"2026-12-18\" \"vek-demo\" \"User Commands\"\n"_qs,
        u".SH NAME\nvek\\-demo \\- a summary\n"_qs,
        u".SH SYNOPSIS\n.B vek\\-demo\n[OPTIONS] COMMAND\n"_qs,
        u".SH DESCRIPTION\n.PP\nDoes demo things.\n"_qs,
        // a description over two lines, and one on the line after its term
        u".SH COMMANDS\n.TP\n.B fetch URL\nfetch URL: the whole of it, and no more\n"_qs,
        u".TP\n.B init \\-\\-name NAME [\\-\\-force]\nwrite a \"new\" one\n"_qs,
        u".B \\&.hidden\n"_qs,
        u".B \\-\\-config FILE\nthe configuration (C:\\etemp is fine)\n"_qs,
        // the text after a section's entries is not one of them
        u".SH NOTES\n.PP\nExit status: 0 done, 2 usage error.\n"_qs,
    };
    for (const QString& part : expected)
        QVERIFY2(man.contains(part), qPrintable(u"missing:\n"_qs + part + u"\nin:\n"_qs + man));
    // Help without a usage line must make the generator fail, which generate() turns into an empty
    // string.
    QCOMPARE(generate(u"man"_qs, u"vek-demo"_qs, "no usage line\n"), QString());
}

void TestHelpPages::bashCompletionOffersCommandsOptionsAndFiles_data() {
    QTest::addColumn<QString>("words"); // the command line so far, the last word being completed
    QTest::addColumn<QString>("offered");
    // The quoted empty word is an element of COMP_WORDS too, so the word being completed is number
    // 1 and everything that can stand there is offered.
    QTest::addRow("commands") << u"vek-demo \"\""_qs << u".hidden fetch init"_qs;
    QTest::addRow("a command by prefix") << u"vek-demo fe"_qs << u"fetch"_qs;
    // --name and --force come from the init entry under Commands, the other two from Options. The
    // short -q does not begin with the typed --, so it is left out.
    QTest::addRow("options anywhere") << u"vek-demo --"_qs << u"--config --force --name --quiet"_qs;
    // x is the value of --config and uses it up; the word after it is completed as a command
    // again.
    QTest::addRow("after a valued option's value") << u"vek-demo --config x f"_qs << u"fetch"_qs;
    QTest::addRow("a valued option's value is a file")
        << u"vek-demo --config tst_"_qs << u"tst_file"_qs;
}

void TestHelpPages::bashCompletionOffersCommandsOptionsAndFiles() {
    QFETCH(QString, words);
    QFETCH(QString, offered);
    QTemporaryDir dir;
    const QString script =
        writeTemporary(dir, u"vek-demo"_qs, generate(u"bash"_qs, u"vek-demo"_qs, kHelp));
    writeTemporary(dir, u"tst_file"_qs, QString());
    // The index of the last word is the count less one: "vek-demo --config x f" has four words, so
    // COMP_CWORD is 3. The cd lets file completion find tst_file. The && chain gives a non-zero
    // code when sourcing the script or calling the function fails.
    const auto [code, out] =
        shell(u"bash"_qs, u"cd '%1' && source '%2' && COMP_WORDS=(%3) && "
                          "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _vek_demo && "
                          "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '"_qs.arg(
                              dir.path(), script, words));
    QCOMPARE(code, 0);
    QCOMPARE(out.trimmed(), offered);
}

void TestHelpPages::zshCompletionIsValid() {
    QTemporaryDir dir;
    const QString zsh = generate(u"zsh"_qs, u"vek-demo"_qs, kHelp);
    QVERIFY(zsh.startsWith(u"#compdef vek-demo\n"_qs));
    // Colons inside a description are escaped for _describe; quotes for the double quotes.
    QVERIFY2(zsh.contains(uR"("fetch:fetch URL\\: the whole of it, and no more")"_qs),
             qPrintable(zsh));
    QVERIFY2(zsh.contains(uR"("init:write a \"new\" one")"_qs), qPrintable(zsh));
    // zsh -n parses the script without running it, so this proves the syntax and not what is
    // offered.
    const auto [code, out] =
        shell(u"zsh"_qs, u"zsh -n '%1'"_qs.arg(writeTemporary(dir, u"_vek-demo"_qs, zsh)));
    QVERIFY2(code == 0, qPrintable(out));
}

void TestHelpPages::appCompletionOffersTheHostsBranches_data() {
    QTest::addColumn<QString>("words"); // the command line so far, the last word being completed
    QTest::addColumn<QString>("offered");
    QTest::addRow("commands by prefix") << u"tessik-vek s"_qs << u"status stop submit"_qs;
    // The fake prints its branches unsorted; the expected text is in the order that sort gives.
    QTest::addRow("branches to build") << u"tessik-vek build ''"_qs
                                       << u"feature/login feature/night main"_qs;
    // The value b@h must be skipped along with --host. If it were taken for the command, submit
    // would not be recognised and no branch would be offered.
    QTest::addRow("branches by prefix, after an option")
        << u"tessik-vek --host b@h submit feature/l"_qs << u"feature/login"_qs;
    // With COMPREPLY empty, printf still writes one line break; trimming makes that equal to the
    // empty expectation.
    QTest::addRow("no branches for another command") << u"tessik-vek stop ''"_qs << QString();
    QTest::addRow("--pin with connect") << u"tessik-vek connect relay.example CODE --p"_qs
                                        << u"--pin"_qs;
    QTest::addRow("no --pin elsewhere") << u"tessik-vek status --p"_qs << QString();
    QTest::addRow("the ssh client is a file") << u"tessik-vek --ssh tst_"_qs << u"tst_file"_qs;
}

void TestHelpPages::appCompletionOffersTheHostsBranches() {
    QFETCH(QString, words);
    QFETCH(QString, offered);
    QTemporaryDir dir;
    writeTemporary(dir, u"tst_file"_qs, QString());
    // The host's list is data: names no branch can have must be neither offered nor run.
    const QString fake = writeTemporary(
        dir, u"tessik-vek"_qs,
        QString::fromUtf8(kFakeBranches));
    // A newly written file is not executable, and the completion finds the fake through PATH as a
    // command.
    QFile::setPermissions(fake, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The scratch folder comes first in PATH, so the fake is what answers when the completion asks
    // for branches. The "true" after the function accepts a non-zero return when nothing matches,
    // which the rows with no offer may bring.
    const auto [code, out] = shell(
        u"bash"_qs,
        u"cd '%1' && PATH=\"$PWD:$PATH\" && source '%2' && COMP_WORDS=(%3) && "
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && { _tessik_vek; true; } && "
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '"_qs.arg(
            dir.path(), QStringLiteral(VEK_APP_BASH_COMPLETION), words));
    QCOMPARE(code, 0);
    QCOMPARE(out.trimmed(), offered);
    // Had the shell expanded one of the listed names, its touch would have left this file in the
    // folder the script changed to.
    QVERIFY(!QFile::exists(dir.filePath(u"ran"_qs)));
}

void TestHelpPages::everyProgramsHelpMakesCleanPages_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("commands");
    QTest::addRow("tessik-vek") << QStringLiteral(VEK_CLI_PATH)
                                << QStringList{u"status"_qs, u"build"_qs, u"connect"_qs};
    QTest::addRow("tessik-vek-host") << QStringLiteral(VEK_HOST_TOOL_PATH)
                                     << QStringList{u"submit"_qs, u"worker"_qs, u"init"_qs};
    QTest::addRow("tessik-vek-relay")
        << QStringLiteral(VEK_RELAY_PATH) << QStringList{u"init"_qs, u"invite"_qs, u"backup"_qs};
}

void TestHelpPages::everyProgramsHelpMakesCleanPages() {
    QFETCH(QString, program);
    QFETCH(QStringList, commands);
    // The file name of the program picks its installed page and is also the name given to the
    // generator.
    const QString name = QFileInfo(program).fileName();
    const QByteArray help = helpOf(program);
    QTemporaryDir dir;
    // The page as installed: the help, what it reads and a date.
    const QString man = QStringLiteral(VEK_MAN_DIR) + u'/' + name + u".1.gz"_qs;
    // -z drops the formatted page and -ww turns on all warnings, so whatever is printed is a
    // complaint. The code is that of groff, last in the pipe; a page that cannot be read shows up
    // through the message of gzip.
    const auto [groff, warnings] =
        shell(u"sh"_qs, u"gzip -dc '%1' | groff -man -ww -z -Tutf8 2>&1"_qs.arg(man));
    QCOMPARE(groff, 0);
    QVERIFY2(warnings.trimmed().isEmpty(), qPrintable(warnings));
    const QString page = shell(u"sh"_qs, u"gzip -dc '%1'"_qs.arg(man)).second;
    for (const QString& part : {u".SH FILES\n"_qs, u".SH ENVIRONMENT\n"_qs})
        QVERIFY2(page.contains(part), qPrintable(part));
    // Multiline mode lets ^ match at any line start, so lines may come before .TH. The date is
    // checked for its form alone, as it changes with the build.
    QVERIFY2(QRegularExpression(u"^\\.TH \\S+ 1 \"\\d{4}-\\d\\d-\\d\\d\" "_qs,
                                QRegularExpression::MultilineOption)
                 .match(page)
                 .hasMatch(),
             qPrintable(page.left(200)));
    const QString bash = generate(u"bash"_qs, name, help);
    // Takes the text between the opening quote of the commands variable and the next quote.
    // Without that variable the result is empty and the first command is reported missing.
    const QString commandLine = bash.section(u"local commands='"_qs, 1).section(u'\'', 0, 0);
    // Splitting on blanks compares whole words: init is not found merely because a longer name
    // contains it.
    for (const QString& command : commands)
        QVERIFY2(commandLine.split(u' ').contains(command), qPrintable(commandLine));
    QCOMPARE(shell(u"bash"_qs, u"bash -n '%1'"_qs.arg(writeTemporary(dir, name, bash))).first, 0);
}

// No application object is made; the blocking waitForFinished() calls of QProcess work without an
// event loop.
QTEST_APPLESS_MAIN(TestHelpPages)
#include "tst_helppages.moc"
