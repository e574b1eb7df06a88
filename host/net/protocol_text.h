// SPDX-License-Identifier: MIT
// The line protocol's fixed texts, in one place: the words of the requests
// that ask the server rather than the radio, the first words of the lines
// the server sends, and the refusals that never vary. Clients in any
// language match these byte for byte (docs/protocol.md), so the server, the
// --connect client and the tests all take them from here. The commands'
// own words are the command table's (radio/host_commands.h); the requests'
// list below is what the request table makes of both, and requests_test
// holds the two to each other.
#pragma once

#include <cstddef>
#include <string_view>

namespace radiohost {

// The longest request line, in bytes, without its LF (or CR LF).
inline constexpr size_t MaxRequestLength = 256;

// The requests that are not commands.
inline constexpr std::string_view StatusWord = "status";
inline constexpr std::string_view WatchWord = "watch";
inline constexpr std::string_view QuitWord = "quit";

// Every request as its usage, in the order of the help: the commands'
// usages, then the words above. An unknown request's error names them.
inline constexpr std::string_view RequestUsages =
    "tune HZ MODE, tx, rx, signal, settings, status, watch, quit";
// The commands alone, as radiohost's command line names them.
inline constexpr std::string_view CommandUsages = "tune HZ MODE, tx, rx, signal, settings";

// The first word of every reply: "ok", or "error" and its message.
inline constexpr std::string_view OkReply = "ok";
inline constexpr std::string_view ErrorWord = "error";
// The first word of an event line, which is not a reply.
inline constexpr std::string_view EventWord = "event";

// The refusals whose words never vary, as they follow "error ".
inline constexpr std::string_view LineTooLongText = "the line is longer than 256 bytes";
static_assert(MaxRequestLength == 256, "LineTooLongText names the bound");
inline constexpr std::string_view HttpOnLinePortText =
    "this port speaks radiohost's line protocol, not HTTP";
inline constexpr std::string_view BinaryMessageText = "a request is a text message, not binary";
inline constexpr std::string_view KeyedByAnotherText =
    "the transmitter is keyed by another client; nothing was sent";

}  // namespace radiohost
