/*
 * Writes the command line's output as UTF-8 lines; the other functions choose the stream and the
 * wording and leave the writing to printLine().
 */
#include "cli/ConsoleOutput.h"

#include "cli/TerminalText.h"
#include "session/StatusTexts.h"

void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    // Output to a pipe is usually buffered, and a long-running command's lines would otherwise
    // reach the reader late.
    std::fflush(stream);
}

void printData(const QString& text) {
    printLine(stdout, terminalText(text));
}

void printFailure(const QString& text) {
    printLine(stderr, terminalText(text, true));
}

void printOpened(const QUrl& address, bool shown) {
    if (shown) {
        printLine(stdout, QStringLiteral("Preview open at %1. Press Ctrl+C to close it.")
                              .arg(address.toString()));
        return;
    }
    printLine(stdout, StatusTexts::unopenedPreviewText(address));
    printLine(stdout, QStringLiteral("Press Ctrl+C to close it."));
}
