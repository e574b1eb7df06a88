// SPDX-License-Identifier: MIT
// Standard input on Windows over scripted calls, run under Wine: a pipe
// whose writer has closed fails its read with ERROR_BROKEN_PIPE, which is
// the input's normal end (Wine may return no bytes instead, so the error is
// scripted here); any other failure is a read error that names standard
// input. A pipe is read on a thread of the reader's own, a file where the
// line is wanted: both are here.
#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "base/error_text_windows.h"
#include "base/input_lines.h"
#include "base/input_lines_windows.h"
#include "base/stop_request.h"
#include "host/windows_checks.h"

namespace {

using radiohost::InputCalls;
using radiohost::InputLines;
using radiohost::StopRequest;
using radiohost::StreamError;
using radiohost::WindowsErrorText;
using radiohost::testing::RowChecks;

// The scripted input's handle: any address will do.
int inputObject = 0;
const HANDLE Input = &inputObject;

// One read: its bytes, or the error it fails with.
struct ScriptedRead {
    std::string bytes;
    DWORD error = ERROR_SUCCESS;
};

// Standard input that is no console, of the type given, whose reads are
// scripted front to back.
class ScriptedInputCalls final : public InputCalls {
public:
    ScriptedInputCalls(DWORD type, std::deque<ScriptedRead> reads)
        : type_(type), reads_(std::move(reads)) {}

    // What the reader did wrong, which its lines alone would not show.
    std::vector<std::string> faults;

    HANDLE HandleOf(int descriptor) override {
        if (descriptor != 0) {
            faults.push_back("asked for descriptor " + std::to_string(descriptor) + ", not 0");
        }
        return Input;
    }
    BOOL GetConsoleMode(HANDLE input, DWORD * /*mode*/) override {
        CheckHandle(input);
        lastError_ = ERROR_INVALID_HANDLE;  // as for any handle that is no console
        return FALSE;
    }
    DWORD GetFileType(HANDLE input) override {
        CheckHandle(input);
        return type_;
    }
    BOOL Read(HANDLE input, char *bytes, DWORD size, DWORD *count) override {
        CheckHandle(input);
        *count = 0;
        if (reads_.empty()) {
            faults.emplace_back("read again after the input had ended");
            lastError_ = ERROR_BROKEN_PIPE;
            return FALSE;
        }
        const ScriptedRead read = reads_.front();
        reads_.pop_front();
        if (read.bytes.size() > size) {
            faults.emplace_back("a read of " + std::to_string(size) + " bytes is too small");
            return FALSE;
        }
        read.bytes.copy(bytes, read.bytes.size());
        *count = static_cast<DWORD>(read.bytes.size());
        lastError_ = read.error;
        return read.error == ERROR_SUCCESS ? TRUE : FALSE;
    }
    DWORD LastError() override { return lastError_; }

private:
    void CheckHandle(HANDLE input) {
        if (input != Input) {
            faults.emplace_back("a call was given another handle than standard input's");
        }
    }

    DWORD type_;
    std::deque<ScriptedRead> reads_;
    DWORD lastError_ = ERROR_SUCCESS;
};

const std::string ReadFailure = "cannot read standard input: ";

struct Row {
    const char *name;
    DWORD type;  // FILE_TYPE_PIPE or FILE_TYPE_DISK
    std::deque<ScriptedRead> reads;
    std::vector<std::string> lines;
    std::string error;  // the StreamError's message; "" for the input's end
};

const std::vector<Row> Rows = {
    {"APipeWhoseWriterClosedEnds",
     FILE_TYPE_PIPE,
     {{"tune 14250000 1\ntx\n"}, {"", ERROR_BROKEN_PIPE}},
     {"tune 14250000 1", "tx"},
     ""},
    {"ALastLineBeforeThePipeClosedCounts",
     FILE_TYPE_PIPE,
     {{"rx"}, {"", ERROR_BROKEN_PIPE}},
     {"rx"},
     ""},
    {"APipeClosedBeforeAnyLineEnds", FILE_TYPE_PIPE, {{"", ERROR_BROKEN_PIPE}}, {}, ""},
    {"APipeReadOfNothingEnds", FILE_TYPE_PIPE, {{"status\n"}, {""}}, {"status"}, ""},
    {"APipeReadErrorIsNamed",
     FILE_TYPE_PIPE,
     {{"tx\n"}, {"", ERROR_ACCESS_DENIED}},
     {"tx"},
     ReadFailure + WindowsErrorText(ERROR_ACCESS_DENIED)},
    {"AFileEndsWithAReadOfNothing",
     FILE_TYPE_DISK,
     {{"tu"}, {"ne 7074000 3\nrx\n"}, {""}},
     {"tune 7074000 3", "rx"},
     ""},
    {"AFileReadErrorIsNamed",
     FILE_TYPE_DISK,
     {{"tx\n"}, {"", ERROR_LOCK_VIOLATION}},
     {"tx"},
     ReadFailure + WindowsErrorText(ERROR_LOCK_VIOLATION)},
};

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += (text.empty() ? "\"" : ", \"") + line + "\"";
    }
    return "[" + text + "]";
}

// More calls than this to Next, and the reader never ends.
constexpr int MostCalls = 20;

void Run(RowChecks &checks, const Row &row) {
    checks.Row(row.name);
    ScriptedInputCalls calls(row.type, row.reads);
    const StopRequest stop;
    std::vector<std::string> lines;
    std::string error;
    bool ended = false;
    {
        InputLines input(0, stop, calls);
        try {
            std::string line;
            for (int call = 0; call < MostCalls && !ended; ++call) {
                const InputLines::Result result = input.Next(line);
                ended = result != InputLines::Result::Line;
                checks.Check(result != InputLines::Result::Stopped,
                             "stopped with no stop requested");
                if (!ended) {
                    lines.push_back(line);
                }
            }
        } catch (const StreamError &failure) {
            error = failure.what();
            ended = true;
        }
    }
    checks.Check(ended, "the input never ended");
    checks.Check(lines == row.lines, "lines " + Joined(lines) + ", expected " + Joined(row.lines));
    checks.Check(error == row.error,
                 error.empty()
                     ? "the input ended, expected \"" + row.error + "\""
                     : "error \"" + error + "\", expected " +
                           (row.error.empty() ? "the input's end" : "\"" + row.error + "\""));
    for (const std::string &fault : calls.faults) {
        checks.Check(false, fault);
    }
}

}  // namespace

int main() {
    RowChecks checks;
    for (const Row &row : Rows) {
        Run(checks, row);
    }
    return checks.Finish();
}
