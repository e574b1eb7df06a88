// SPDX-License-Identifier: MIT
#include "client/server_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>

#include "base/errors.h"
#include "base/output_check.h"
#include "net/asio.h"
#include "net/listen_address.h"
#include "net/network_error_text.h"
#include "net/server_platform.h"
#include "radio/frame_text.h"
#include "run/failure_report.h"

namespace radiohost {
namespace {

using Clock = std::chrono::steady_clock;

// A line that is not a reply is shown this far, in ASCII and hex.
constexpr size_t ShownBytes = 40;

bool IsPrintableAscii(std::string_view line) {
    return std::ranges::all_of(line, [](const char character) {
        const auto byte = static_cast<unsigned char>(character);
        return character == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Room for the longest reply and its CR LF: a longer line stops a read
// with not_found rather than growing the buffer.
constexpr size_t LineRoom = MaxReplyLength + 2;

// How the server's unasked lines start (radio_server.cpp).
constexpr std::array<std::string_view, 2> UnaskedStarts{"error too many clients ",
                                                        "error the server is stopping "};

constexpr std::string_view OkWithWords = "ok ";
constexpr std::string_view ErrorStart = "error ";

// Words separated by single spaces, none empty.
bool AreWords(std::string_view text) {
    const bool visible = std::ranges::all_of(text, [](const char character) {
        return character == ' ' || (character > ' ' && character <= '~');
    });
    return visible && !text.empty() && !text.starts_with(' ') && !text.ends_with(' ') &&
           text.find("  ") == std::string_view::npos;
}

// Whether the first bytes of a line, all that has come of it, may yet
// become an unasked line.
bool MayBecomeUnaskedLine(std::string_view start) {
    return std::ranges::any_of(UnaskedStarts, [&](const std::string_view unasked) {
        return unasked.starts_with(start) || start.starts_with(unasked);
    });
}

// A line as a message shows it: quoted when it is plain text, in ASCII and
// hex when not; cut after ShownBytes.
std::string Shown(std::string_view line) {
    const bool cut = line.size() > ShownBytes;
    const std::string_view head = line.substr(0, ShownBytes);
    const std::string text =
        IsPrintableAscii(head) ? "\"" + std::string(head) + "\"" : AsciiAndHex(head);
    return text + (cut ? " ..." : "");
}

// What closing the connection looks like from this end, however the server
// closed it.
bool MeansClosed(const ErrorCode &error) {
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted || error == asio::error::broken_pipe;
}

}  // namespace

std::string ServerAddress::Text() const {
    return ListenAddressText(host, port);
}

// Read as --listen reads its address, but for a name or a port alone: a
// client may go wherever a name leads.
ServerAddress ParseServerAddress(std::string_view text) {
    HostAndPort parsed = ParseAddress(text, ConnectForm);
    return {std::move(parsed.host), parsed.port};
}

bool IsReply(std::string_view line) {
    if (!IsPrintableAscii(line)) {
        return false;
    }
    if (line.starts_with(OkWithWords)) {
        return AreWords(line.substr(OkWithWords.size()));
    }
    if (line.starts_with(ErrorStart)) {
        return line.find_first_not_of(" \t", ErrorStart.size()) != std::string_view::npos;
    }
    return line == OkReply;
}

bool IsErrorReply(std::string_view reply) {
    return reply.starts_with(ErrorStart);
}

bool IsUnaskedLine(std::string_view line) {
    return IsReply(line) && std::ranges::any_of(UnaskedStarts, [&](const std::string_view start) {
               return line.starts_with(start);
           });
}

// ---- The connection.

struct ServerConnection::State {
    explicit State(const StopRequest &stop) : stopWatch(io, stop) {
        stopWatch.OnStop([this] { stopped = true; });
    }

    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    asio::steady_timer deadline{io};
    // The stop request, watched inside the io_context as the server does.
    StopWatch stopWatch;
    bool stopped = false;
    // What came after the last reply's LF, kept for the next reply.
    std::string received;

    enum class Wait { Done, Stopped, TimedOut };

    // Runs the operation under way until it sets done, a stop is requested
    // or the deadline passes; in the last two cases cancel is called and the
    // operation's handler run, so that nothing refers to the caller's state
    // afterwards.
    Wait Await(const bool &done, const std::function<void()> &cancel,
               std::optional<Clock::time_point> until = std::nullopt) {
        io.restart();
        bool timing = false;
        bool timedOut = false;
        if (until) {
            timing = true;
            deadline.expires_at(*until);
            deadline.async_wait([&](const ErrorCode &error) {
                timing = false;
                timedOut = !error;
            });
        }
        while (!done && !stopped && !timedOut) {
            io.run_one();
        }
        const Wait result = done ? Wait::Done : stopped ? Wait::Stopped : Wait::TimedOut;
        if (!done) {
            cancel();
        }
        deadline.cancel();
        // The cancelled handlers still run, and refer to this call's state.
        while (!done || timing) {
            io.run_one();
        }
        return result;
    }

    void Close() {
        ErrorCode ignored;
        socket.close(ignored);
    }

    // Whether the server has sent anything not yet read as a line.
    bool SomethingCame() {
        ErrorCode ignored;
        return !received.empty() || socket.available(ignored) > 0;
    }

    // Takes in what has come, as far as the room for one line; never waits.
    void TakeWhatCame() {
        ErrorCode error;
        size_t ready = 0;
        while (received.size() < LineRoom && (ready = socket.available(error)) > 0 && !error) {
            std::string more(std::min(ready, LineRoom - received.size()), '\0');
            const size_t count = socket.read_some(asio::buffer(more), error);
            if (error) {
                return;
            }
            received.append(more, 0, count);
        }
    }
};

ServerConnection::ServerConnection(ServerAddress address, const StopRequest &stop,
                                   std::chrono::seconds patience)
    : address_(std::move(address)), patience_(patience), state_(std::make_unique<State>(stop)) {}

// Closing the socket is what tells the server this client has gone.
ServerConnection::~ServerConnection() = default;

bool ServerConnection::Connect() {
    const std::string name = address_.Text();
    const auto deadline = Clock::now() + patience_;
    auto failed = [&](const std::string &why) {
        return ConnectionError("cannot connect to " + name + ": " + why);
    };
    const std::string patience = "no answer within " + std::to_string(patience_.count()) + " s";

    // An address as it is; a name through the system's resolver.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    ErrorCode failure;
    const asio::ip::address literal = asio::ip::make_address(address_.host, failure);
    if (!failure) {
        endpoints.emplace_back(literal, address_.port);
    } else {
        asio::ip::tcp::resolver resolver(state_->io);
        bool done = false;
        resolver.async_resolve(
            address_.host, std::to_string(address_.port),
            [&](const ErrorCode &error, const asio::ip::tcp::resolver::results_type &results) {
                failure = error;
                for (const auto &entry : results) {
                    endpoints.push_back(entry.endpoint());
                }
                done = true;
            });
        switch (state_->Await(
            done, [&] { resolver.cancel(); }, deadline)) {
            case State::Wait::Stopped: return false;
            case State::Wait::TimedOut: throw failed(patience);
            case State::Wait::Done: break;
        }
        if (failure) {
            throw failed(NetworkErrorText(failure));
        }
    }

    bool done = false;
    asio::async_connect(state_->socket, endpoints,
                        [&](const ErrorCode &error, const asio::ip::tcp::endpoint &) {
                            failure = error;
                            done = true;
                        });
    switch (state_->Await(
        done, [&] { state_->Close(); }, deadline)) {
        case State::Wait::Stopped: return false;
        case State::Wait::TimedOut: throw failed(patience);
        case State::Wait::Done: break;
    }
    if (failure) {
        throw failed(NetworkErrorText(failure));
    }
    return true;
}

std::optional<ServerReply> ServerConnection::Ask(const std::string &request) {
    // Whatever came before this request was sent cannot be its reply.
    if (state_->SomethingCame()) {
        std::optional<std::string> early = ReadLine();
        if (!early) {
            return std::nullopt;
        }
        if (!IsUnaskedLine(*early)) {
            throw SentUnasked(*early);
        }
        return ServerReply{std::move(*early), false};
    }

    const std::string text = request + "\n";
    ErrorCode failure;
    bool done = false;
    asio::async_write(state_->socket, asio::buffer(text), [&](const ErrorCode &error, size_t) {
        failure = error;
        done = true;
    });
    if (state_->Await(done, [this] { state_->Close(); }) != State::Wait::Done) {
        return std::nullopt;
    }
    if (MeansClosed(failure)) {
        throw ConnectionError("the server at " + address_.Text() + " closed the connection");
    }
    if (failure) {
        throw ConnectionError("cannot send to the server at " + address_.Text() + ": " +
                              NetworkErrorText(failure));
    }

    std::optional<std::string> reply = ReadLine();
    if (!reply) {
        return std::nullopt;
    }
    if (!IsReply(*reply)) {
        const bool cut = reply->size() > ShownBytes;
        throw ConnectionError(
            "the server at " + address_.Text() + " sent a line that is not a reply: " +
            AsciiAndHex(std::string_view(*reply).substr(0, ShownBytes)) + (cut ? " ..." : ""));
    }
    return ServerReply{std::move(*reply), true};
}

void ServerConnection::CheckNothingMoreCame() {
    state_->TakeWhatCame();
    const std::string &received = state_->received;
    if (received.empty()) {
        return;
    }
    const size_t end = received.find('\n');
    std::string_view line(received);
    if (end != std::string::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (IsUnaskedLine(line)) {
            return;
        }
    } else if (MayBecomeUnaskedLine(line)) {
        return;
    }
    throw SentUnasked(line);
}

std::optional<std::string> ServerConnection::ReadLine() {
    const std::string name = address_.Text();
    ErrorCode failure;
    size_t length = 0;
    bool done = false;
    asio::async_read_until(state_->socket, asio::dynamic_buffer(state_->received, LineRoom), '\n',
                           [&](const ErrorCode &error, size_t count) {
                               failure = error;
                               length = count;
                               done = true;
                           });
    if (state_->Await(done, [this] { state_->Close(); }) != State::Wait::Done) {
        return std::nullopt;
    }
    const std::string tooLong = "the server at " + name + " sent a line longer than " +
                                std::to_string(MaxReplyLength) + " bytes";
    if (failure == asio::error::not_found) {
        throw ConnectionError(tooLong);
    }
    if (MeansClosed(failure)) {
        throw ConnectionError("the server at " + name + " closed the connection");
    }
    if (failure) {
        throw ConnectionError("cannot read from the server at " + name + ": " +
                              NetworkErrorText(failure));
    }
    std::string line = state_->received.substr(0, length - 1);
    state_->received.erase(0, length);
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    if (line.size() > MaxReplyLength) {
        throw ConnectionError(tooLong);
    }
    return line;
}

ConnectionError ServerConnection::SentUnasked(std::string_view line) const {
    return ConnectionError("the server at " + address_.Text() +
                           " sent a line before it was asked: " + Shown(line));
}

// ---- Where the requests come from.

RequestSource::Result ListedRequests::Next(Request &request) {
    if (next_ == requests_.size()) {
        return Result::End;
    }
    request = requests_[next_++];
    return Result::Request;
}

void RefuseWatch(const Request &request) {
    if (RowOf(request).effect == SessionEffect::Watch) {
        throw std::invalid_argument(
            "watch is for programs that stay connected to read events; radiohost --connect "
            "sends its requests and shows their replies");
    }
}

RequestSource::Result LineRequests::Next(Request &request) {
    std::string line;
    while (true) {
        switch (lines_.Next(line)) {
            case InputLines::Result::End: return Result::End;
            case InputLines::Result::Stopped: return Result::Stopped;
            case InputLines::Result::Line: break;
        }
        ++number_;
        std::optional<Request> parsed;
        try {
            parsed = ParseRequest(line);
            if (parsed) {
                RefuseWatch(*parsed);
            }
        } catch (const std::invalid_argument &error) {
            throw std::invalid_argument("line " + std::to_string(number_) + ": " + error.what());
        }
        if (parsed) {
            request = *parsed;
            return Result::Request;
        }
    }
}

// ---- The run.

namespace {

int Fail(const std::string &message, std::FILE *output, std::FILE *errors) {
    Report(message, output, errors);
    return ExitFailure;
}

int Stopped(const StopRequest &stop, std::FILE *output, std::FILE *errors) {
    return Fail("stopped by " + stop.Reason(), output, errors);
}

std::string ErrorReplyMessage(const ServerAddress &address, const std::string &request,
                              const ServerReply &reply) {
    const std::string why = reply.line.substr(ErrorStart.size());
    if (reply.sent) {
        return "the server at " + address.Text() + " answered \"" + request +
               "\" with an error: " + why;
    }
    return "the server at " + address.Text() + " answered with an error before \"" + request +
           "\" was sent: " + why;
}

}  // namespace

int RunClient(const ServerAddress &address, RequestSource &source, const StopRequest &stop,
              std::FILE *output, std::FILE *errors) {
    try {
        ServerConnection server(address, stop);
        if (!server.Connect()) {
            return Stopped(stop, output, errors);
        }
        Request request;
        while (true) {
            const RequestSource::Result next = source.Next(request);
            // A stop that came before the next request or the end is what
            // ended the run: nothing more is sent. The connection's waits
            // would notice it only once they run, after a request went out.
            if (next == RequestSource::Result::Stopped || stop.Requested()) {
                return Stopped(stop, output, errors);
            }
            if (next == RequestSource::Result::End) {
                server.CheckNothingMoreCame();
                return ExitSuccess;
            }
            const std::string line = RequestLine(request);
            const std::optional<ServerReply> reply = server.Ask(line);
            if (!reply) {
                return Stopped(stop, output, errors);
            }
            std::fprintf(output, "%s\n", reply->line.c_str());
            CheckStandardOutput(output);
            if (IsErrorReply(reply->line)) {
                return Fail(ErrorReplyMessage(address, line, *reply), output, errors);
            }
        }
    } catch (const std::exception &error) {
        // A bad line or a lost connection noticed after a stop was
        // requested: the stop came first.
        if (stop.Requested()) {
            return Stopped(stop, output, errors);
        }
        return Fail(error.what(), output, errors);
    }
}

}  // namespace radiohost
