#include "driver_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace radiohost {

DriverLibrary::DriverLibrary(const std::string &path) {
    // dlopen searches the library path for a bare name; a driver given on
    // the command line is a file, so a bare name means the current directory.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *reason = dlerror();
        throw std::runtime_error("cannot load driver " + path + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    dlerror();
    void *symbol = dlsym(handle_, "EntryPoint");
    if (symbol == nullptr) {
        dlclose(handle_);
        throw std::runtime_error("cannot use driver " + path + ": it has no EntryPoint");
    }
    entry_ = reinterpret_cast<EntryPointFn>(symbol);
}

DriverLibrary::~DriverLibrary() {
    dlclose(handle_);
}

std::string DefaultDriverPath() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "libradiodriver.so";
    }
    const std::filesystem::path directory =
        std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path();
    // In the build tree the library sits beside the program; in an install
    // it is where the install rules put it, found relative to the program so
    // that a moved install still finds its own library.
    const std::filesystem::path beside = directory / "libradiodriver.so";
    std::error_code error;
    if (std::filesystem::exists(beside, error)) {
        return beside.string();
    }
    return (directory / RADIOHOST_INSTALLED_DRIVER).lexically_normal().string();
}

}  // namespace radiohost
