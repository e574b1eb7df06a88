// SPDX-License-Identifier: MIT
// What loading a driver says alike on every system.
#include <stdexcept>

#include "radio/driver_library.h"

namespace radiohost {

void DriverLibrary::ThrowCannotLoad(const std::string &path, const std::string &reason) {
    throw std::runtime_error("cannot load driver " + path + ": " + reason);
}

void DriverLibrary::ThrowNoEntryPoint(const std::string &path) {
    throw std::runtime_error("cannot use driver " + path + ": it has no EntryPoint");
}

}  // namespace radiohost
