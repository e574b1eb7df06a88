// SPDX-License-Identifier: MIT
// The driver as a DLL: loaded by its full path, so that the search order of
// the system never picks another file of the same name, and its EntryPoint
// looked up by name.
#include <windows.h>

#include "base/error_text_windows.h"
#include "radio/driver_library.h"

namespace radiohost {
namespace {

std::string FullPath(const std::string &path) {
    char full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        return path;
    }
    return std::string(full, length);
}

}  // namespace

struct DriverLibrary::State {
    HMODULE module;

    explicit State(HMODULE loaded) : module(loaded) {}
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { FreeLibrary(module); }
};

DriverLibrary::DriverLibrary(const std::string &path) {
    // A driver given on the command line is a file: a bare name means the
    // current directory, never the system's search path.
    // A file that cannot be loaded is reported here, in the message, never
    // in a dialog box that a console program would wait on.
    const UINT errorMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HMODULE module =
        LoadLibraryExA(FullPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    SetErrorMode(errorMode);
    if (module == nullptr) {
        ThrowCannotLoad(path, WindowsErrorText(error));
    }
    state_ = std::make_unique<State>(module);
    const FARPROC symbol = GetProcAddress(module, "EntryPoint");
    if (symbol == nullptr) {
        ThrowNoEntryPoint(path);
    }
    // FARPROC is the generic function pointer; the contract gives the type.
    entry_ = reinterpret_cast<EntryPointFn>(reinterpret_cast<void (*)()>(symbol));
}

DriverLibrary::~DriverLibrary() = default;

std::string DefaultDriverPath() {
    // The driver beside radiohost.exe, in the build tree as in the package.
    char self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) {
        return RADIOHOST_DRIVER_FILE_NAME;
    }
    std::string directory(self, length);
    directory.erase(directory.find_last_of("\\/") + 1);
    return directory + RADIOHOST_DRIVER_FILE_NAME;
}

}  // namespace radiohost
