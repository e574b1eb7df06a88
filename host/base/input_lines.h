// SPDX-License-Identifier: MIT
// Standard input, line by line, read so that a stop request ends the wait
// for the next line. The lines are cut here; the wait and the read are made
// per operating system (input_lines_posix.cpp, input_lines_windows.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/stop_request.h"

namespace radiohost {

#ifdef _WIN32
class InputCalls;  // input_lines_windows.h
#endif

class InputLines {
public:
    // Lines longer than this are refused rather than collected without end.
    static constexpr size_t MaxLineLength = 65536;

    enum class Result { Line, End, Stopped };

    // Reads the descriptor (0: standard input); does not own it.
    InputLines(int descriptor, const StopRequest &stop);
#ifdef _WIN32
    // Reads through the calls given, which must outlive this and any read
    // still waiting when it is destroyed.
    InputLines(int descriptor, const StopRequest &stop, InputCalls &calls);
#endif
    InputLines(const InputLines &) = delete;
    InputLines &operator=(const InputLines &) = delete;
    ~InputLines();

    // The next line, without its "\n"; a last line without one counts.
    // Throws StreamError when the input cannot be read.
    Result Next(std::string &line);

private:
    // What the operating system's read needs between calls; defined per
    // operating system.
    struct State;

    // "cannot read standard input: REASON", "cannot wait for standard
    // input: REASON".
    [[noreturn]] static void ThrowReadFailure(const std::string &reason);
    [[noreturn]] static void ThrowWaitFailure(const std::string &reason);

    bool TakeLine(std::string &line);
    // Waits for more input and appends it to pending_, or sets ended_ at
    // the end of the input. False when a stop request ended the wait.
    // Throws StreamError.
    bool ReadMore();
#ifdef _WIN32
    // Takes the outcome of the read just made: its bytes, the end of the
    // input, or a console's Ctrl-C. False when a stop request came.
    bool TakeRead();
#endif

    std::unique_ptr<State> state_;
    const StopRequest &stop_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace radiohost
