// Every test binary runs with a home of its own. scripts/test gives each run a scratch home,
// runtime folder and configuration folder; a binary started by hand, from a developer's shell,
// would otherwise read and write that developer's own settings, forward records and shared
// SSH sockets. Before main() runs, such a binary makes a scratch home and points the
// environment at it; its child processes inherit it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {
struct OwnHome {
    std::string root;

    OwnHome() {
        if (std::getenv("VEK_TEST_SCRATCH"))
            return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vek-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        root = pattern;
        const auto folder = [this](const char* name) {
            const std::string path = root + "/" + name;
            std::error_code ignored; // a folder that cannot be made fails the test that needs it
            std::filesystem::create_directories(path, ignored);
            return path;
        };
        const std::string runtime = folder("runtime");
        chmod(runtime.c_str(), 0700);
        setenv("HOME", folder("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", folder("home/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", folder("home/.local/share").c_str(), 1);
        setenv("XDG_STATE_HOME", folder("home/.local/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", folder("home/.cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("VEK_TEST_SCRATCH", root.c_str(), 1);
    }

    ~OwnHome() {
        if (root.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

const OwnHome ownHome;
} // namespace
