#include "host-tool/Commands.h"

#include <QCoreApplication>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace {
/// A worker outlives the command that started it. It must not keep open what that command
/// inherited (an ssh session's or a relay's pipes), or their readers would wait for it.
void closeInheritedDescriptors() {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/dev/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                open.push_back(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    for (const int fd : open)
        if (fd > 2)
            ::close(fd);
}
} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "worker") == 0)
        closeInheritedDescriptors();
    // QCoreApplication takes arguments it knows (such as -qmljsdebugger=…) out of argv, and a
    // teammate or branch can be any text, so the tool reads its own copy.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessik-vek-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));
    return runHostTool(arguments);
}
