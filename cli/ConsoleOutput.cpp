#include "ConsoleOutput.h"

#include "TerminalText.h"

void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void printData(const QString& text) {
    printLine(stdout, terminalText(text));
}

void printFailure(const QString& text) {
    printLine(stderr, terminalText(text, true));
}
