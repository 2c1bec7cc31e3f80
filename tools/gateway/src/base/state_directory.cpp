#include "base/state_directory.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace varneld {
namespace {

std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::optional<std::string> stateDirectory() {
    if (std::string systemd = fromEnvironment("STATE_DIRECTORY"); !systemd.empty()) {
        if (const auto colon = systemd.find(':'); colon != std::string::npos) systemd.resize(colon);
        if (!systemd.empty() && systemd.front() == '/') return systemd;
    }
    // Relative values are to be ignored (XDG base directory rules).
    if (const std::string xdg = fromEnvironment("XDG_STATE_HOME"); !xdg.empty() && xdg[0] == '/')
        return xdg + "/varneld";
    std::string home = fromEnvironment("HOME");
    if (home.empty() || home[0] != '/') {
        if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) home = user->pw_dir;
    }
    if (home.empty() || home[0] != '/') return std::nullopt;
    return home + "/.local/state/varneld";
}

std::string prepareDirectoryOf(const std::string& file, bool create) {
    namespace fs = std::filesystem;
    const fs::path directory = fs::absolute(fs::path(file)).parent_path();
    std::error_code error;
    if (!fs::exists(directory, error)) {
        if (!create) return {};
        // Made one level at a time so that each new level is 0700 whatever the umask.
        fs::path partial;
        for (const fs::path& part : directory) {
            partial /= part;
            if (fs::exists(partial, error)) continue;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return "cannot create " + partial.string() + ": " + std::strerror(errno);
            ::chmod(partial.c_str(), 0700);
        }
    }
    if (::access(directory.c_str(), W_OK) != 0)
        return "cannot write in " + directory.string() + ": " + std::strerror(errno);
    return {};
}

}  // namespace varneld
