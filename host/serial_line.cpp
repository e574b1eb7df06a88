/*
 * Sends frames through each system's WriteAll, first ending a frame an earlier failure cut short
 * with the one-byte terminator.
 */
#include "serial_line.h"

namespace radiohost {

void SerialLine::Send(std::string_view frame) {
    // Only a terminator from 1 to 255 fits in one byte; any other value sends no ending.
    if (cut_ && terminator_ > 0 && terminator_ < 256) {
        const char end = static_cast<char>(terminator_);
        WriteNoting(std::string_view(&end, 1));
        cut_ = false;
    }
    WriteNoting(frame);
}

void SerialLine::WriteNoting(std::string_view bytes) {
    size_t done = 0;
    try {
        WriteAll(bytes, done);
    } catch (...) {
        // A failure before any byte went out leaves the flag as it was.
        cut_ = cut_ || done > 0;
        throw;
    }
}

}  // namespace radiohost
