// SPDX-License-Identifier: MIT
// Standard input on Windows. A console and a pipe cannot be waited on
// together with an event, so a thread of its own reads them: one read each
// time a line is wanted, while the waiting thread watches the read's
// completion and the stop request together. A read that never completes
// (a console left alone) keeps only that thread, which ends with the process.
// A file never makes a read wait, so it is read where it is wanted, with no
// thread (where Wine runs under an emulator, a second thread breaks down).
#include <io.h>
#include <windows.h>

#include <memory>

#include "base/error_text_windows.h"
#include "base/input_lines.h"
#include "base/input_lines_windows.h"

namespace radiohost {
namespace {

class SystemCalls final : public InputCalls {
public:
    HANDLE HandleOf(int descriptor) override {
        // The C runtime hands the descriptor's handle over as an integer.
        return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
            _get_osfhandle(descriptor));
    }
    BOOL GetConsoleMode(HANDLE input, DWORD *mode) override {
        return ::GetConsoleMode(input, mode);
    }
    DWORD GetFileType(HANDLE input) override { return ::GetFileType(input); }
    BOOL Read(HANDLE input, char *bytes, DWORD size, DWORD *count) override {
        return ReadFile(input, bytes, size, count, nullptr);
    }
    DWORD LastError() override { return GetLastError(); }
};

// What the reading thread and the waiting thread share; the thread holds a
// reference of its own, as it may outlive the InputLines.
struct SharedRead {
    InputCalls *calls = nullptr;
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE wanted = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a read is asked for
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);    // it has completed
    bool closing = false;
    // The last read's outcome, handed over by the two events.
    char bytes[4096] = {};
    DWORD count = 0;
    DWORD error = ERROR_SUCCESS;

    SharedRead() = default;
    SharedRead(const SharedRead &) = delete;
    SharedRead &operator=(const SharedRead &) = delete;
    ~SharedRead() {
        CloseHandle(wanted);
        CloseHandle(done);
    }

    // One read, its outcome kept for the waiting thread.
    void Read() {
        DWORD taken = 0;
        const BOOL read = calls->Read(input, bytes, sizeof bytes, &taken);
        count = read ? taken : 0;
        error = read ? ERROR_SUCCESS : calls->LastError();
    }
};

DWORD WINAPI ReadWhenAsked(void *parameter) {
    const std::unique_ptr<std::shared_ptr<SharedRead>> held(
        static_cast<std::shared_ptr<SharedRead> *>(parameter));
    SharedRead &shared = **held;
    while (WaitForSingleObject(shared.wanted, INFINITE) == WAIT_OBJECT_0 && !shared.closing) {
        shared.Read();
        SetEvent(shared.done);
    }
    return 0;
}

// How long an empty console read waits for the Ctrl-C that caused it.
constexpr DWORD ConsoleStopMilliseconds = 1000;

}  // namespace

InputCalls &SystemInputCalls() {
    static SystemCalls calls;
    return calls;
}

struct InputLines::State {
    std::shared_ptr<SharedRead> shared = std::make_shared<SharedRead>();
    bool console = false;  // the input is a console, not a pipe or a file
    bool file = false;     // the input is a file on a disk
    bool started = false;
    bool asked = false;

    ~State() {
        if (started) {
            shared->closing = true;
            SetEvent(shared->wanted);
        }
    }
};

InputLines::InputLines(int descriptor, const StopRequest &stop)
    : InputLines(descriptor, stop, SystemInputCalls()) {}

InputLines::InputLines(int descriptor, const StopRequest &stop, InputCalls &calls)
    : state_(std::make_unique<State>()), stop_(stop) {
    SharedRead &shared = *state_->shared;
    shared.calls = &calls;
    shared.input = calls.HandleOf(descriptor);
    DWORD mode = 0;
    state_->console = calls.GetConsoleMode(shared.input, &mode) != FALSE;
    state_->file = calls.GetFileType(shared.input) == FILE_TYPE_DISK;
}

InputLines::~InputLines() = default;

bool InputLines::ReadMore() {
    SharedRead &shared = *state_->shared;
    if (state_->file) {
        if (stop_.Requested()) {
            return false;
        }
        shared.Read();
        return TakeRead();
    }
    if (shared.wanted == nullptr || shared.done == nullptr) {
        ThrowReadFailure("cannot create an event: " + WindowsErrorText(GetLastError()));
    }
    if (!state_->started) {
        auto *reference = new std::shared_ptr<SharedRead>(state_->shared);
        const HANDLE thread = CreateThread(nullptr, 0, ReadWhenAsked, reference, 0, nullptr);
        if (thread == nullptr) {
            delete reference;
            ThrowReadFailure("cannot start a thread: " + WindowsErrorText(GetLastError()));
        }
        CloseHandle(thread);
        state_->started = true;
    }
    if (!state_->asked) {
        SetEvent(shared.wanted);
        state_->asked = true;
    }
    const HANDLE waits[2] = {shared.done, stop_.Wake()};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) {
        if (woken == WAIT_OBJECT_0 + 1) {
            return false;
        }
        ThrowWaitFailure(WindowsErrorText(GetLastError()));
    }
    state_->asked = false;
    return TakeRead();
}

bool InputLines::TakeRead() {
    const SharedRead &shared = *state_->shared;
    const bool nothing = shared.error == ERROR_OPERATION_ABORTED ||
                         (shared.error == ERROR_SUCCESS && shared.count == 0);
    if (nothing && state_->console) {
        // A console read returns empty when Ctrl-C or Ctrl-Break is pressed,
        // while the console's own thread is still on its way to the stop
        // request; an end of input is typed as Ctrl-Z, which arrives as a
        // byte. So this is a stop unless none comes soon, and then only a
        // read to try again.
        return WaitForSingleObject(stop_.Wake(), ConsoleStopMilliseconds) != WAIT_OBJECT_0;
    }
    // A pipe whose writer has gone ends the input: Windows fails the read
    // with ERROR_BROKEN_PIPE (Wine may read nothing instead), which is how
    // every piped script ends, not a fault. A read of nothing ends it too.
    if (shared.error == ERROR_BROKEN_PIPE || nothing) {
        ended_ = true;
    } else if (shared.error != ERROR_SUCCESS) {
        ThrowReadFailure(WindowsErrorText(shared.error));
    } else {
        pending_.append(shared.bytes, shared.count);
    }
    return true;
}

}  // namespace radiohost
