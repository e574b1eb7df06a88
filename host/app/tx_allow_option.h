// SPDX-License-Identifier: MIT
// --tx-allow RANGES, or --tx-allow @FILE: the station's transmit ranges, for
// a server and for a run of commands alike.
#pragma once

#include <string>

#include "radio/tx_ranges.h"

namespace radiohost {

// The ranges the option's value names, read from the file after "@" if it
// starts with one. Throws std::invalid_argument naming the option, the
// file and its line where they apply, and the reason.
TxRanges ReadTxAllowOption(const std::string &value);

}  // namespace radiohost
