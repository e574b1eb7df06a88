// A driver library loaded at run time, and its EntryPoint. Made per
// operating system (driver_library_posix.cpp: dlopen).
#pragma once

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
    void *handle_ = nullptr;
    EntryPointFn entry_ = nullptr;
};

// The libradiodriver.so next to the running program if there is one (the
// build tree), else the installed one relative to the program.
std::string DefaultDriverPath();

}  // namespace radiohost
