// SPDX-License-Identifier: MIT
// Linux only as written: the program finds itself through /proc/self/exe.
#include "radio/driver_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace radiohost {

struct DriverLibrary::State {
    void *handle;

    explicit State(void *loaded) : handle(loaded) {}
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { dlclose(handle); }
};

DriverLibrary::DriverLibrary(const std::string &path) {
    // dlopen searches the library path for a bare name; a driver given on
    // the command line is a file, so a bare name means the current directory.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        ThrowCannotLoad(path, reason != nullptr ? reason : "unknown reason");
    }
    state_ = std::make_unique<State>(handle);
    dlerror();
    void *symbol = dlsym(handle, "EntryPoint");
    if (symbol == nullptr) {
        ThrowNoEntryPoint(path);
    }
    entry_ = reinterpret_cast<EntryPointFn>(symbol);
}

DriverLibrary::~DriverLibrary() = default;

std::string DefaultDriverPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return RADIOHOST_DRIVER_FILE_NAME;
    }
    const std::filesystem::path directory =
        std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path();
    // In the build tree the library sits beside the program; in an install
    // it is where the install rules put it, found relative to the program so
    // that a moved install still finds its own library.
    const std::filesystem::path beside = directory / RADIOHOST_DRIVER_FILE_NAME;
    std::error_code error;
    if (std::filesystem::exists(beside, error)) {
        return beside.string();
    }
    return (directory / RADIOHOST_INSTALLED_DRIVER).lexically_normal().string();
}

}  // namespace radiohost
