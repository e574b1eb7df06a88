// Standard input, line by line, read so that a stop request ends the wait
// for the next line. Made per operating system (input_lines_posix.cpp).
#pragma once

#include <stdexcept>
#include <string>

#include "stop_request.h"

namespace radiohost {

// Standard input or standard output failed.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InputLines {
public:
    // Lines longer than this are refused rather than collected without end.
    static constexpr size_t MaxLineLength = 65536;

    enum class Result { Line, End, Stopped };

    // Reads the descriptor (0: standard input); does not own it.
    InputLines(int descriptor, const StopRequest &stop) : descriptor_(descriptor), stop_(stop) {}

    // The next line, without its "\n"; a last line without one counts.
    // Throws StreamError when the input cannot be read.
    Result Next(std::string &line);

private:
    bool TakeLine(std::string &line);

    int descriptor_;
    const StopRequest &stop_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace radiohost
