// SPDX-License-Identifier: MIT
// A driver library loaded at run time, and its EntryPoint. Made per
// operating system (driver_library_posix.cpp: dlopen;
// driver_library_windows.cpp: LoadLibrary).
#pragma once

#include <memory>
#include <string>

#include "radiodriver.h"

namespace radiohost {

class DriverLibrary {
public:
    // Throws std::runtime_error naming the path and the loader's reason.
    explicit DriverLibrary(const std::string &path);
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;
    ~DriverLibrary();

    [[nodiscard]] EntryPointFn Entry() const { return entry_; }

private:
    // The loaded library, unloaded with it; defined per operating system.
    struct State;

    // "cannot load driver PATH: REASON", "cannot use driver PATH: it has no
    // EntryPoint".
    [[noreturn]] static void ThrowCannotLoad(const std::string &path, const std::string &reason);
    [[noreturn]] static void ThrowNoEntryPoint(const std::string &path);

    std::unique_ptr<State> state_;
    EntryPointFn entry_ = nullptr;
};

// The driver next to the running program if there is one (the build tree),
// else, on Linux, the installed one relative to the program.
std::string DefaultDriverPath();

}  // namespace radiohost
