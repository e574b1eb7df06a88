// SPDX-License-Identifier: MIT
// The system calls under standard input on Windows, and their seam: a test
// scripts what the input is (a pipe, a file, a console) and what each read
// gives, so that a pipe's end reads as Windows reports it, whatever Wine
// does (input_lines_windows.cpp).
#pragma once

#include <windows.h>

namespace radiohost {

// Each call behaves as the Windows function it is named for, with the
// reason of a failure in LastError(). Read may be called on a thread of its
// own, one call at a time, with LastError() right after it on that thread.
class InputCalls {
public:
    InputCalls() = default;
    InputCalls(const InputCalls &) = delete;
    InputCalls &operator=(const InputCalls &) = delete;
    virtual ~InputCalls() = default;

    // The handle of a C runtime descriptor (_get_osfhandle).
    virtual HANDLE HandleOf(int descriptor) = 0;
    virtual BOOL GetConsoleMode(HANDLE input, DWORD *mode) = 0;
    virtual DWORD GetFileType(HANDLE input) = 0;
    // ReadFile, waiting for the bytes (no overlapped I/O).
    virtual BOOL Read(HANDLE input, char *bytes, DWORD size, DWORD *count) = 0;
    virtual DWORD LastError() = 0;
};

// The real calls.
InputCalls &SystemInputCalls();

}  // namespace radiohost
