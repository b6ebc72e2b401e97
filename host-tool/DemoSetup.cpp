/*
 * Handles the init command: with no --demo it writes a commented configuration template, and with
 * it builds a small Git repository plus a configuration that points at it. The demo path runs git
 * through one helper, stops at the first step that fails and writes the configuration only after
 * the repository is complete. Both paths report through Reply on failure and print their result to
 * stdout on success. The configuration files have to read back correctly through the loader in
 * HostToolConfig, which is stricter about quoting than QSettings.
 */
#include "host-tool/DemoSetup.h"

#include "host-tool/HostToolConfig.h"
#include "host-tool/ProcessGroup.h"
#include "host-tool/Reply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>

namespace {
// Qt's INI reader takes ";" lines as comments. Values with commas, semicolons, quotes or
// backslashes must be in double quotes, the way QSettings writes them.
const char kTemplate[] = R"(; tessik-vek-host configuration. Lines that start with ";" are comments.
; Write a value that holds a comma, a semicolon, a quote or a backslash in double quotes,
; with \" for a quote and \\ for a backslash inside: build="make -C app \"$TESSIK_BRANCH\""
[General]
; The Git repository previews are built from: a path or a URL this account can fetch.
repository=
; How many previews may be live at once. A queued build waits while all are taken.
slots=3
; The TCP ports previews may listen on, on 127.0.0.1 only.
ports=47200-47299
; Command lines run by /bin/sh -c in the teammate's worktree. The job's values come only as
; environment variables: TESSIK_BRANCH, TESSIK_PORT, TESSIK_WORKTREE and TESSIK_TEAMMATE.
; Quote them where you use them ("$TESSIK_BRANCH"); they are whatever a teammate sent.
build=
; Starts the preview and stays in the foreground while it runs. It must serve HTTP on
; 127.0.0.1:$TESSIK_PORT; the job is ready once GET / answers 200.
launch=
; How long the fetch and build steps may take each, in seconds.
stepTimeoutSeconds=1800
; How long the preview may take to answer after the launch step starts, in seconds.
readyTimeoutSeconds=120
; A preview stops after this many minutes without a submit from its teammate.
previewIdleMinutes=120
; What the teammates' apps call this build host and the app it builds ("Building Ondrel…").
; Each teammate may still set their own names in the app's settings.
;label=Mac mini
;appName=Ondrel
)";

// The fields are filled by position in demo(), so their order here must match the lists there.
struct Page {
    QString branch;
    QString title;
    QString background;
    QString text;
};

QString page(const Page& page) {
    // The arguments follow the placeholders, not the field order of Page: %1 is the title (used
    // twice), %2 the background, %3 the text colour and %4 the branch. One arg() call with all
    // four replaces them in a single pass, so a value that itself held "%2" would not be expanded
    // again.
    return QStringLiteral("<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                          "<title>%1</title></head>\n"
                          "<body style=\"background:%2;color:%3;font-family:sans-serif\">\n"
                          "<h1>%1</h1>\n<p>Branch <code>%4</code></p>\n"
                          "<p>Built for <span id=\"built\">(not built yet)</span></p>\n"
                          "</body></html>\n")
        .arg(page.title, page.background, page.text, page.branch);
}

// Runs git inside the repository with a limit of 30 seconds. It sets *error only on failure: git's
// own stderr if it started, otherwise the reason it could not start.
bool git(const QString& repository, const QStringList& arguments, QString* error) {
    // The author and committer are set through the environment, so the commits work on an account
    // that has no user.name or user.email and leave its Git settings alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
        environment.insert(QString::fromLatin1(key), u"Tessik Demo"_qs);
    for (const char* key : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
        environment.insert(QString::fromLatin1(key), u"demo@tessik.invalid"_qs);
    const ProcessGroup::Result result = ProcessGroup::run(
        u"git"_qs, QStringList{u"-C"_qs, repository} + arguments, 30000, {}, environment);
    if (result.started && result.exitCode == 0)
        return true;
    *error = QStringLiteral("git %1 failed: %2")
                 .arg(arguments.join(u' '),
                      result.started ? QString::fromUtf8(result.err).trimmed() : result.errorText);
    return false;
}

// Replaces the whole file. Unlike git(), it reports no reason, which is why demo() has a message
// of its own for an empty error.
bool writeText(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

int demo(const QString& dirName) {
    // The path is made absolute because it ends up in host.conf and in the printed export line,
    // and both must work from other directories.
    const QDir dir(QFileInfo(dirName).absoluteFilePath());
    const QString repository = dir.filePath(u"repo"_qs);
    // An existing repo directory is refused, not reused. Nothing here removes a partly built one,
    // so after a failed run DIR/repo must be deleted before trying again.
    if (QFileInfo::exists(repository))
        return Reply::fail(QStringLiteral("%1 already exists.").arg(repository));
    if (!QDir().mkpath(repository))
        return Reply::fail(QStringLiteral("Cannot create %1.").arg(repository));

    // main must come first: the other branches start from it, and a branch can only be created
    // from main once main has a commit.
    const QList<Page> pages{
        {u"main"_qs, u"Demo app · main"_qs, u"#f4f6fb"_qs, u"#1b2a4a"_qs},
        {u"feature/sunrise"_qs, u"Demo app · sunrise"_qs, u"#ffb347"_qs, u"#3b1f00"_qs},
        {u"feature/night"_qs, u"Demo app · night"_qs, u"#10142a"_qs, u"#e8ecff"_qs},
    };
    QString error;
    bool ok = git(repository, {u"init"_qs, u"--quiet"_qs, u"--initial-branch=main"_qs}, &error);
    // Each turn writes index.html for one branch and commits it. The chain of "ok = ok && ..."
    // skips the rest after a failure, so error keeps the message of the step that failed first.
    for (const Page& each : pages) {
        if (!ok)
            break;
        // init already put the repository on main, so only the other branches are created. Naming
        // main as the start point keeps feature/night from containing the commit of
        // feature/sunrise.
        if (each.branch != u"main"_qs)
            ok = git(repository, {u"checkout"_qs, u"--quiet"_qs, u"-b"_qs, each.branch, u"main"_qs},
                     &error);
        ok = ok && writeText(repository + u"/index.html"_qs, page(each));
        ok = ok && git(repository, {u"add"_qs, u"index.html"_qs}, &error);
        ok = ok && git(repository,
                       {u"commit"_qs, u"--quiet"_qs, u"-m"_qs, u"Page for "_qs + each.branch},
                       &error);
    }
    // Without this the repository would stay on feature/night, the last page written.
    ok = ok && git(repository, {u"checkout"_qs, u"--quiet"_qs, u"main"_qs}, &error);
    if (!ok)
        return Reply::fail(error.isEmpty() ? u"The demo repository cannot be written."_qs : error);

    const QString configFile = dir.filePath(u"host.conf"_qs);
    // Going through QSettings and not plain text lets it quote and escape the commands below. They
    // hold double quotes, which readCommand() refuses in a value that is not quoted as a whole.
    QSettings settings(configFile, QSettings::IniFormat);
    settings.setValue(u"repository"_qs, repository);
    settings.setValue(u"slots"_qs, 3);
    settings.setValue(u"ports"_qs, u"47200-47299"_qs);
    // The build marks the page with who it was built for, from the environment only.
    settings.setValue(u"build"_qs,
                      u"test -f index.html && printf '%s\\n' \"$TESSIK_TEAMMATE\" > built-for.txt "
                      "&& printf '%s\\n' \"$TESSIK_BRANCH\" > built-branch.txt"_qs);
    // exec replaces the shell with the server, so no shell process stays between the tool and the
    // preview. The address and port are the ones the readiness check described in the template
    // asks for.
    settings.setValue(u"launch"_qs, u"exec python3 -m http.server --bind 127.0.0.1 \"$TESSIK_PORT\""_qs);
    settings.setValue(u"stepTimeoutSeconds"_qs, 120);
    settings.setValue(u"readyTimeoutSeconds"_qs, 30);
    settings.setValue(u"previewIdleMinutes"_qs, 120);
    settings.setValue(u"label"_qs, u"local build host"_qs);
    settings.setValue(u"appName"_qs, u"the demo app"_qs);
    // Writes the file now so that status() can report a failure; left to the destructor, a write
    // error would go unnoticed.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return Reply::fail(QStringLiteral("Cannot write %1.").arg(configFile));
    // With the exported variable set, HostToolPaths::fromEnvironment() picks DIR/host.conf and
    // keeps the state beside it in DIR/host-state.
    const QByteArray text = QStringLiteral("Demo repository: %1 (branches main, feature/sunrise, "
                                           "feature/night)\nexport TESSIK_VEK_HOST_CONFIG=%2\n")
                                .arg(repository, configFile)
                                .toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
} // namespace

int initCommand(const QStringList& arguments) {
    // The forms are matched exactly: "--demo" without a directory, or "--force" with anything
    // after it, falls through to the usage message.
    if (arguments.size() == 2 && arguments.at(0) == u"--demo"_qs)
        return demo(arguments.at(1));
    const bool force = arguments == QStringList{u"--force"_qs};
    if (!arguments.isEmpty() && !force)
        return Reply::usage(u"Usage: tessik-vek-host init [--force] | init --demo DIR"_qs);
    const QString file = HostToolPaths::fromEnvironment().configFile;
    // Protects settings the owner has already filled in, since writeText() truncates the file.
    if (QFileInfo::exists(file) && !force)
        return Reply::fail(
            QStringLiteral("%1 exists already; use init --force to replace it.").arg(file));
    // The configuration directory may not exist on a first run, so it is created before the file
    // is opened.
    if (!QDir().mkpath(QFileInfo(file).absolutePath()) ||
        !writeText(file, QString::fromUtf8(kTemplate)))
        return Reply::fail(QStringLiteral("Cannot write %1.").arg(file));
    const QByteArray text =
        QStringLiteral("Wrote %1. Set repository, build and launch in it.\n").arg(file).toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
