#include "cli/VekCommandLine.h"

#ifdef VEK_TRAY_MODULE
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#else
#include "app/VekApplication.h"
#endif

#include <strings.h>

namespace {
/// No arguments at all, or only `tessik-vek:` links (the app acts on the first), start the
/// tray app; anything else is a command of the command line.
bool startsTrayApp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncasecmp(argv[i], "tessik-vek:", 11) != 0)
            return false;
    }
    return true;
}

#ifdef VEK_TRAY_MODULE
/// The tray app is a module of its own, loaded only when it starts: a command of the command
/// line then loads no windowing libraries (Qt Gui and Widgets, X11, fonts), which took about
/// half of its start. The module is looked for beside this program (a build tree) and where
/// it is installed, relative to this program's own file, never through the environment.
int runTrayModule(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = length > 0 ? std::string(self, size_t(length)) : std::string();
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    void* module = nullptr;
    std::string failure = "this program's own file cannot be found";
    for (const char* name : {"tessik-vek-tray.so", VEK_TRAY_MODULE}) {
        if (folder.empty())
            break;
        module = ::dlopen((folder + name).c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module)
            break;
        failure = ::dlerror();
    }
    using Run = int (*)(int, char**);
    const auto run =
        module ? reinterpret_cast<Run>(::dlsym(module, "tessikVekRunTrayApp")) : nullptr;
    if (!run) {
        std::fprintf(stderr, "tessik-vek: the tray app cannot be loaded: %s\n",
                     module ? "it lacks its entry point" : failure.c_str());
        return 1;
    }
    return run(argc, argv);
}
#endif
} // namespace

int main(int argc, char** argv) {
    if (startsTrayApp(argc, argv)) {
#ifdef VEK_TRAY_MODULE
        return runTrayModule(argc, argv);
#else
        return runTrayApp(argc, argv);
#endif
    }
    return runCommandLine(argc, argv);
}
