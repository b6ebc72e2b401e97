/*
 * Passes the command-line words after the program name to runHostTool, whose result becomes the
 * exit status.
 */
#include "Commands.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessik-vek-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));
    return runHostTool(QCoreApplication::arguments().mid(1));
}
