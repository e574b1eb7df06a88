// SPDX-License-Identifier: MIT
// The server's request lines and the client's request words: what each
// becomes, and the one message of each that is refused.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/protocol_text.h"
#include "net/requests.h"
#include "row_name.h"

namespace {

using radiohost::Command;
using radiohost::Request;
using radiohost::testing::PrintTo;
using K = Command::Kind;

const Request Status{Request::Kind::Status};
const Request Quit{Request::Kind::Quit};
Request CommandRequest(Command command) {
    return Request{Request::Kind::Command, command};
}
const Request Tx = CommandRequest({K::Transmit});
const Request Rx = CommandRequest({K::Receive});
const Request Tune = CommandRequest({K::Tune, 14'250'000, 1});

const std::string Requests = "requests: " + std::string(radiohost::RequestUsages);

// The longest line there may be: a request and blanks to the limit.
std::string Padded(const std::string &request, size_t length) {
    return request + std::string(length - request.size(), ' ');
}

struct LineCase {
    const char *name;
    std::string line;
    std::optional<Request> request;  // nothing: no reply at all
    std::string error{};             // the refusal's message instead
};

std::string ErrorOf(const std::string &line) {
    try {
        radiohost::ParseRequest(line);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "";
}

class RequestLine : public testing::TestWithParam<LineCase> {};

TEST_P(RequestLine, ParsesOrRefuses) {
    const LineCase &row = GetParam();
    if (!row.error.empty()) {
        EXPECT_EQ(ErrorOf(row.line), row.error);
        return;
    }
    EXPECT_EQ(radiohost::ParseRequest(row.line), row.request);
}

const LineCase LineCases[] = {
    {"Tune", "tune 14250000 1", Tune},
    {"CrLf", "tune 14250000 1\r", Tune},
    {"TabsAndBlanks", " \ttune\t14250000  1 \t", Tune},
    {"Tx", "tx", Tx},
    {"Rx", "rx", Rx},
    {"Signal", "signal", CommandRequest({K::Signal})},
    {"Settings", "settings", CommandRequest({K::Settings})},
    {"Status", "status", Status},
    {"Quit", "quit\r", Quit},
    {"Blank", "", std::nullopt},
    {"BlanksOnly", " \t ", std::nullopt},
    {"CrOnly", "\r", std::nullopt},
    {"Comment", "# tune 14250000 1", std::nullopt},
    {"IndentedComment", "   # a note", std::nullopt},
    {"CommentAfterARequest", "tx # key it", Tx},
    {"CommentIsChecked", "# 73 de J\xC3\xBCrgen", std::nullopt,
     "the line holds a byte that is not ASCII (0xC3)"},
    {"ControlByteInAComment", "tx # \x1B[31m", std::nullopt,
     "the line holds a control byte (0x1B)"},
    {"LongestLine", Padded("tx", 256), Tx},
    {"LongestLineAndCr", Padded("tx", 256) + "\r", Tx},
    {"LineTooLong", Padded("tx", 257), std::nullopt, "the line is longer than 256 bytes"},
    {"CommentTooLong", Padded("#", 257), std::nullopt, "the line is longer than 256 bytes"},
    {"Nul", std::string("tx\0", 3), std::nullopt, "the line holds a NUL byte"},
    {"NotAscii", "tune 14250000 1 \xC3\xA9", std::nullopt,
     "the line holds a byte that is not ASCII (0xC3)"},
    {"ControlByte", "tx\x01", std::nullopt, "the line holds a control byte (0x01)"},
    {"Delete", "tx\x7F", std::nullopt, "the line holds a control byte (0x7F)"},
    {"Escape", "\x1B[A", std::nullopt, "the line holds a control byte (0x1B)"},
    {"Unknown", "foo", std::nullopt, "unknown request \"foo\"; " + Requests},
    {"WordsAreLowerCase", "TX", std::nullopt, "unknown request \"TX\"; " + Requests},
    {"DoubleDashIsAWord", "--", std::nullopt, "unknown request \"--\"; " + Requests},
    {"BadFrequency", "tune abc 1", std::nullopt,
     "frequency \"abc\" is not a whole number of hertz"},
    {"NegativeFrequency", "tune -5 1", std::nullopt,
     "frequency \"-5\" is negative; expected 0 to 999999999 Hz"},
    {"FrequencyTooHigh", "tune 1000000000 1", std::nullopt,
     "frequency \"1000000000\" is 1000000000 Hz or more; expected 0 to 999999999 Hz"},
    {"BadMode", "tune 14250000 x", std::nullopt, "mode \"x\" is not a whole number"},
    {"ModeOutOfRange", "tune 14250000 2147483648", std::nullopt,
     "mode \"2147483648\" is outside the 32-bit range"},
    {"MissingMode", "tune 14250000", std::nullopt, "tune: missing argument; usage: tune HZ MODE"},
    {"TxWithAnArgument", "tx now", std::nullopt, "tx: extra argument \"now\"; usage: tx"},
    {"StatusWithAnArgument", "status now", std::nullopt,
     "status: extra argument \"now\"; usage: status"},
    {"QuitWithAnArgument", "quit 1", std::nullopt, "quit: extra argument \"1\"; usage: quit"},
    {"TwoRequests", "tune 7074000 1 tx", std::nullopt,
     "one request per line: \"tune 7074000 1\" and \"tx\" were given together"},
    {"StatusAndQuit", "status quit", std::nullopt,
     "one request per line: \"status\" and \"quit\" were given together"},
    // Only the last byte may be a CR: inside, it is no blank.
    {"CrInsideTheLine", "tune\r7000000\r1", std::nullopt, "the line holds a control byte (0x0D)"},
    {"TwoCrsAtTheEnd", "tx\r\r", std::nullopt, "the line holds a control byte (0x0D)"},
};
INSTANTIATE_TEST_SUITE_P(Table, RequestLine, testing::ValuesIn(LineCases), RowName<LineCase>);

struct WordsCase {
    const char *name;
    std::vector<std::string> words;
    std::vector<Request> requests;
    std::string error{};
};

class RequestWords : public testing::TestWithParam<WordsCase> {};

TEST_P(RequestWords, ParseOrRefuse) {
    const WordsCase &row = GetParam();
    if (!row.error.empty()) {
        try {
            radiohost::ParseRequests(row.words);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), row.error);
        }
        return;
    }
    EXPECT_EQ(radiohost::ParseRequests(row.words), row.requests);
}

const WordsCase WordsCases[] = {
    {"None", {}, {}},
    {"Several",
     {"tune", "14250000", "1", "tx", "status", "rx", "quit"},
     {Tune, Tx, Status, Rx, Quit}},
    {"StatusTwice", {"status", "status"}, {Status, Status}},
    {"Unknown", {"tx", "foo"}, {}, "tx: extra argument \"foo\"; usage: tx"},
    {"UnknownFirst", {"foo", "tx"}, {}, "unknown request \"foo\"; " + Requests},
    {"DoubleDash", {"--", "tx"}, {}, "\"--\" only ends the options, before the first request"},
    {"StatusWithAnArgument", {"status", "x"}, {}, "status: extra argument \"x\"; usage: status"},
    {"BadNumberAfterGoodOnes",
     {"tx", "tune", "7074000", "one"},
     {},
     "mode \"one\" is not a whole number"},
};
INSTANTIATE_TEST_SUITE_P(Table, RequestWords, testing::ValuesIn(WordsCases), RowName<WordsCase>);

TEST(RequestLineText, EveryRequestReadsBackAsItself) {
    for (const Request &request :
         {Tune, Tx, Rx, Status, Quit, CommandRequest({K::Signal}), CommandRequest({K::Settings}),
          CommandRequest({K::Tune, 0, -2147483648})}) {
        const std::string line = radiohost::RequestLine(request);
        EXPECT_EQ(radiohost::ParseRequest(line), request) << line;
    }
}

// What a web page's request looks like on the line port: its first lines.
struct HttpCase {
    const char *name;
    std::string line;
    bool http;
};

const HttpCase HttpCases[] = {
    {"PostRequestLine", "POST / HTTP/1.1", true},
    {"WebSocketUpgrade", "GET /ws HTTP/1.1\r", true},
    {"OldVersion", "GET / HTTP/1.0", true},
    {"HostHeader", "Host: 127.0.0.1:7373", true},
    {"OriginHeader", "Origin: http://127.0.0.2:8000", true},
    {"HeaderWithoutBlank", "Content-Type:text/plain", true},
    {"Tune", "tune 7000000 1", false},
    {"Tx", "tx", false},
    {"CommentNamingAHeader", "# Host: here", false},
    {"AnyMethod", "BREW /pot HTTP/1.1", true},
    {"HeaderOfAnyName", "X_Forwarded: 1", true},
    {"TwoWordsNotHttp", "tune HTTP/1.1", false},
    {"Blank", "", false},
};

class HttpLine : public testing::TestWithParam<HttpCase> {};

TEST_P(HttpLine, IsToldFromARequest) {
    EXPECT_EQ(radiohost::IsHttpLine(GetParam().line), GetParam().http);
}
INSTANTIATE_TEST_SUITE_P(Table, HttpLine, testing::ValuesIn(HttpCases), RowName<HttpCase>);

TEST(RequestTable, EveryCommandHasOneRowUnderItsOwnWord) {
    for (const radiohost::CommandRow &command : radiohost::CommandTable()) {
        const Request request = CommandRequest({command.kind});
        EXPECT_EQ(radiohost::RowOf(request).word, command.word);
    }
    // Frames need the key; questions do not.
    EXPECT_TRUE(radiohost::RowOf(Tx).sendsFrames);
    EXPECT_FALSE(radiohost::RowOf(Status).sendsFrames);
    EXPECT_FALSE(radiohost::RowOf(CommandRequest({K::Signal})).sendsFrames);
}

// What the fixed texts say, clients and tests match byte for byte: the
// tables must make the same lists.
TEST(RequestTable, MakesTheListsTheProtocolsTextsName) {
    EXPECT_EQ(radiohost::RequestList(), radiohost::RequestUsages);
    std::string commands;
    for (const radiohost::CommandRow &command : radiohost::CommandTable()) {
        commands += (commands.empty() ? "" : ", ") + command.Usage();
    }
    EXPECT_EQ(commands, radiohost::CommandUsages);
}

// What each request does to the session besides its reply, and what the
// radio makes of it.
struct EffectCase {
    const char *name;
    Request request;
    radiohost::ReplyForm reply;
    radiohost::SessionEffect effect;
};
using Form = radiohost::ReplyForm;
using Effect = radiohost::SessionEffect;
const EffectCase EffectCases[] = {
    {"Tune", Tune, Form::Run, Effect::None},
    {"Tx", Tx, Form::Run, Effect::None},
    {"Rx", Rx, Form::Run, Effect::None},
    {"Signal", CommandRequest({K::Signal}), Form::Signal, Effect::None},
    {"Settings", CommandRequest({K::Settings}), Form::Settings, Effect::None},
    {"Status", Status, Form::Status, Effect::None},
    {"Watch", Request{Request::Kind::Watch}, Form::Plain, Effect::Watch},
    {"Quit", Quit, Form::Plain, Effect::End},
};
class RequestEffect : public testing::TestWithParam<EffectCase> {};
TEST_P(RequestEffect, IsItsRows) {
    const radiohost::RequestRow &row = radiohost::RowOf(GetParam().request);
    EXPECT_EQ(row.reply, GetParam().reply);
    EXPECT_EQ(row.effect, GetParam().effect);
    EXPECT_EQ(radiohost::ParseRequest(radiohost::RequestLine(GetParam().request)),
              GetParam().request);
}
INSTANTIATE_TEST_SUITE_P(Table, RequestEffect, testing::ValuesIn(EffectCases), RowName<EffectCase>);

TEST(ErrorReplyText, StaysOneLine) {
    EXPECT_EQ(radiohost::ErrorReply("cannot write to /dev/pts/3: Input/output error"),
              "error cannot write to /dev/pts/3: Input/output error");
    EXPECT_EQ(radiohost::ErrorReply("two\nlines\r"), "error two lines ");
}

}  // namespace
