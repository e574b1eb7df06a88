// SPDX-License-Identifier: MIT
// radiohost serve under load, beside one radiohost run: clients, each a
// thread with a TCP connection of its own, send a mix of requests to the
// real radiohost binary serving the radio simulated inside it (its standard
// output to /dev/null: the line never waits for a wire), one request at a
// time, each round trip timed; then again with several requests in flight
// per client. Then one radiohost, no server, reads the same commands from
// standard input. Each round starts a server of its own
// and stops and reaps it; the figures are per round and their medians.
// With --watchers=N, it measures instead what N watchers cost the clients:
// tunes alone, one at a time, with N connections watching and with none.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "child_process.h"
#include "net/asio.h"

namespace {

namespace asio = radiohost::asio;

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

struct Options {
    std::string radiohost = RADIOHOST_PATH;
    unsigned clients = 16;
    size_t requests = 4000;  // per client, timed
    size_t warmUp = 200;     // per client, before the timing starts
    unsigned rounds = 5;
    unsigned patience = 120;          // seconds for a server's clients to be done
    size_t inFlight = 64;             // per client, in the throughput run
    size_t singleCommands = 500'000;  // at least, for the one radiohost run
    unsigned watchers = 0;            // the watchers run instead, with this many
};

// ---- The requests.

// Where the tunes go: the start of a band, plus up to 100 kHz.
constexpr uint32_t BandStarts[] = {1'800'000,  3'500'000,  7'000'000,  10'100'000, 14'000'000,
                                   18'068'000, 21'000'000, 24'890'000, 28'000'000, 50'000'000};
constexpr int32_t Modes[] = {1, 2, 3, 5};

// One client's requests, the same for a seed every time: half of them
// tunes (the mode picked afresh in half of those, the last one kept in the
// rest), a fifth status, the rest signal and settings. No tx or rx: while one client holds
// the key the others' tunes are refused, and the run would mix errors into
// what it times.
std::vector<std::string> MixedRequests(uint32_t seed, size_t count) {
    std::minstd_rand random(seed);
    const auto pick = [&random](size_t size) { return static_cast<size_t>(random() % size); };
    std::vector<std::string> requests;
    requests.reserve(count);
    int32_t mode = Modes[pick(std::size(Modes))];
    while (requests.size() < count) {
        const size_t kind = pick(100);
        if (kind < 50) {
            if (pick(2) == 0) {
                mode = Modes[pick(std::size(Modes))];
            }
            const uint32_t frequency =
                BandStarts[pick(std::size(BandStarts))] + static_cast<uint32_t>(pick(100'000));
            requests.push_back("tune " + std::to_string(frequency) + " " + std::to_string(mode));
        } else if (kind < 70) {
            requests.emplace_back("status");
        } else if (kind < 85) {
            requests.emplace_back("signal");
        } else {
            requests.emplace_back("settings");
        }
    }
    return requests;
}

// Tunes alone, each a new frequency: every one changes the state, and
// every watcher gets its frames and its state.
std::vector<std::string> TuneRequests(uint32_t seed, size_t count) {
    std::minstd_rand random(seed);
    const auto pick = [&random](size_t size) { return static_cast<size_t>(random() % size); };
    std::vector<std::string> requests;
    requests.reserve(count);
    while (requests.size() < count) {
        const uint32_t frequency =
            BandStarts[pick(std::size(BandStarts))] + static_cast<uint32_t>(pick(100'000));
        requests.push_back("tune " + std::to_string(frequency) + " " +
                           std::to_string(Modes[pick(std::size(Modes))]));
    }
    return requests;
}

// The clients' timed requests taken in turn, one of each client's at a
// time, as the server roughly sees them; without status, which only the
// server answers. Repeated until there are at least `least` commands: one
// radiohost runs them far faster than the server, and its run must last
// long enough for its start-up to be a small part that can be taken off.
std::string SingleProcessInput(const std::vector<std::vector<std::string>> &perClient, size_t least,
                               size_t &commands) {
    std::string once;
    size_t onceCount = 0;
    const size_t length = perClient.empty() ? 0 : perClient.front().size();
    for (size_t index = 0; index < length; ++index) {
        for (const std::vector<std::string> &requests : perClient) {
            if (requests[index] != "status") {
                once += requests[index];
                once += '\n';
                ++onceCount;
            }
        }
    }
    std::string input;
    commands = 0;
    while (onceCount > 0 && commands < least) {
        input += once;
        commands += onceCount;
    }
    return input;
}

// ---- One client.

struct ClientResult {
    std::vector<uint32_t> roundTripsNs;
    Clock::time_point finished;
    std::string failure;  // empty when every request was answered ok
};

// One connection to the server: sends request lines and reads reply lines;
// throws naming what went wrong.
class Client {
public:
    explicit Client(tcp::socket socket) : socket_(std::move(socket)) {}

    // The requests, each on its line, in one write.
    void Send(std::span<const std::string> requests) {
        lines_.clear();
        for (const std::string &request : requests) {
            lines_ += request;
            lines_ += '\n';
        }
        asio::write(socket_, asio::buffer(lines_));
    }

    // The next reply line, without its LF; request names what it answers.
    std::string Reply(const std::string &request) {
        while (true) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string reply(pending_, 0, end);
                pending_.erase(0, end + 1);
                return reply;
            }
            if (pending_.size() > 4096) {
                throw std::runtime_error("a reply line longer than 4096 bytes");
            }
            char buffer[4096];
            radiohost::ErrorCode error;
            const size_t count = socket_.read_some(asio::buffer(buffer), error);
            if (error) {
                throw std::runtime_error("reading the reply to \"" + request +
                                         "\": " + error.message());
            }
            pending_.append(buffer, count);
        }
    }

    void Close() {
        radiohost::ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    std::string lines_;
    std::string pending_;
};

void Expect(const std::string &request, const std::string &reply) {
    if (reply != "ok" && !reply.starts_with("ok ")) {
        throw std::runtime_error("\"" + request + "\" was answered \"" + reply + "\"");
    }
}

// Sends the requests inFlight at a time and checks every reply; with one
// in flight, each round trip is timed.
void RunRequests(Client &client, const std::vector<std::string> &requests, size_t inFlight,
                 std::vector<uint32_t> *roundTripsNs) {
    for (size_t first = 0; first < requests.size(); first += inFlight) {
        const std::span<const std::string> batch(requests.begin() + static_cast<ptrdiff_t>(first),
                                                 std::min(inFlight, requests.size() - first));
        const Clock::time_point sent = Clock::now();
        client.Send(batch);
        for (const std::string &request : batch) {
            Expect(request, client.Reply(request));
        }
        if (roundTripsNs != nullptr && inFlight == 1) {
            const auto took =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent);
            roundTripsNs->push_back(static_cast<uint32_t>(
                std::min<int64_t>(took.count(), std::numeric_limits<uint32_t>::max())));
        }
    }
}

// Warms up one request at a time, waits for every client to be ready, then
// runs the timed requests.
void RunClient(Client &client, const std::vector<std::string> &warmUp,
               const std::vector<std::string> &timed, size_t inFlight, std::barrier<> &start,
               std::atomic<unsigned> &done, ClientResult &result) {
    try {
        RunRequests(client, warmUp, 1, nullptr);
    } catch (const std::exception &error) {
        result.failure = error.what();
    }
    start.arrive_and_wait();
    if (result.failure.empty()) {
        result.roundTripsNs.reserve(timed.size());
        try {
            RunRequests(client, timed, inFlight, &result.roundTripsNs);
        } catch (const std::exception &error) {
            result.failure = error.what();
        }
    }
    result.finished = Clock::now();
    ++done;
}

// Waits until every client is done; false if the server took longer than
// patience, and then the server is stopped, which ends every client's wait.
bool AwaitClients(const std::atomic<unsigned> &done, unsigned clients, ChildProcess &server,
                  std::chrono::seconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    while (done.load() < clients) {
        if (Clock::now() > deadline) {
            server.Stop(std::chrono::seconds(5));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- Files in memory.

// A file in memory: the commands a program reads, or what a program
// writes; closed with the object.
class MemoryFile {
public:
    explicit MemoryFile(const std::string &text) : descriptor_(memfd_create("serve_benchmark", 0)) {
        if (descriptor_ < 0) {
            throw std::runtime_error(std::string("cannot make a file in memory: ") +
                                     std::strerror(errno));
        }
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t count = write(descriptor_, text.data() + written, text.size() - written);
            if (count <= 0) {
                close(descriptor_);
                throw std::runtime_error("cannot write to a file in memory");
            }
            written += static_cast<size_t>(count);
        }
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    ~MemoryFile() { close(descriptor_); }

    // From its start; the program reading it shares the offset.
    [[nodiscard]] int Rewound() const {
        lseek(descriptor_, 0, SEEK_SET);
        return descriptor_;
    }

    // What it holds, up to limit bytes.
    [[nodiscard]] std::string Text(size_t limit) const {
        std::string text;
        char buffer[4096];
        ssize_t count = 0;
        while (text.size() < limit && (count = pread(descriptor_, buffer, sizeof buffer,
                                                     static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(count));
        }
        return text;
    }

private:
    int descriptor_;
};

// ---- The server.

// A port that was free a moment ago: the server's standard output goes to
// /dev/null, so the benchmark names the port rather than read it there.
uint16_t FreePort(asio::io_context &context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Connects once the server listens; throws if it ended first or took too long.
tcp::socket ConnectWhenListening(asio::io_context &context, const tcp::endpoint &server,
                                 ChildProcess &process) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (true) {
        tcp::socket socket(context);
        radiohost::ErrorCode error;
        socket.connect(server, error);
        if (!error) {
            socket.set_option(tcp::no_delay(true));
            return socket;
        }
        if (const std::optional<int> status = process.Poll()) {
            throw std::runtime_error("radiohost serve ended (status " + std::to_string(*status) +
                                     ") before it listened on port " +
                                     std::to_string(server.port()));
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("cannot connect to 127.0.0.1:" +
                                     std::to_string(server.port()) + ": " + error.message());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct ServerRound {
    double commandsPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    double serverCpuUsPerCommand = 0;
};

// The value at fraction (0 to 1) of the sorted values, nearest rank.
double Percentile(std::vector<uint32_t> &values, double fraction) {
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    const size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
    return values[index];
}

// The most of the server's standard error shown after a round.
constexpr size_t NotesShown = 65536;

// What the server said on standard error, but for the one line it says
// each time it stops; anything else is worth seeing.
void PassOnNotes(const std::string &notes) {
    constexpr std::string_view Stopped = "radiohost: stopped by SIGTERM";
    size_t begin = 0;
    while (begin < notes.size()) {
        size_t end = notes.find('\n', begin);
        end = end == std::string::npos ? notes.size() : end;
        const std::string_view line(notes.data() + begin, end - begin);
        if (line != Stopped) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }
        begin = end + 1;
    }
}

// Connections that asked to watch, read by a few threads that keep up with
// them and count the bytes, until the object ends.
class Watchers {
public:
    Watchers(asio::io_context &context, const tcp::endpoint &server, ChildProcess &process,
             unsigned count) {
        sockets_.reserve(count);
        for (unsigned index = 0; index < count; ++index) {
            sockets_.push_back(ConnectWhenListening(context, server, process));
            asio::write(sockets_.back(), asio::buffer(std::string_view("watch\n")));
        }
        constexpr size_t PerThread = 25;
        for (size_t first = 0; first < sockets_.size(); first += PerThread) {
            threads_.emplace_back(&Watchers::Read, this, first,
                                  std::min(sockets_.size(), first + PerThread));
        }
    }
    Watchers(const Watchers &) = delete;
    Watchers &operator=(const Watchers &) = delete;
    ~Watchers() {
        stop_ = true;
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }

private:
    void Read(size_t first, size_t end) {
        std::vector<pollfd> watched;
        for (size_t index = first; index < end; ++index) {
            watched.push_back({sockets_[index].native_handle(), POLLIN, 0});
        }
        char buffer[65536];
        while (!stop_) {
            if (poll(watched.data(), watched.size(), 50) <= 0) {
                continue;
            }
            for (pollfd &one : watched) {
                if ((one.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    read(one.fd, buffer, sizeof buffer) <= 0) {
                    one.fd = -1;  // ended: the server says why on standard error
                }
            }
        }
    }

    std::vector<tcp::socket> sockets_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// What the clients of one server got, and what the server did meanwhile.
struct ClientsRun {
    std::vector<ClientResult> results;
    Clock::time_point started;
    std::chrono::microseconds serverCpu{0};
    int status = 0;  // the server's, after SIGTERM
};

// Connects the clients once the server listens, warms them up, lets them go
// together with inFlight requests in flight each, waits for them, and
// stops the server.
ClientsRun RunClients(const Options &options, const std::vector<std::vector<std::string>> &warmUp,
                      const std::vector<std::vector<std::string>> &timed, size_t inFlight,
                      ChildProcess &server, uint16_t port, unsigned watcherCount) {
    asio::io_context context;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    const Watchers watchers(context, endpoint, server, watcherCount);
    std::vector<Client> clients;
    clients.reserve(options.clients);
    for (unsigned index = 0; index < options.clients; ++index) {
        clients.emplace_back(ConnectWhenListening(context, endpoint, server));
    }

    ClientsRun run;
    run.results.resize(options.clients);
    std::barrier start(static_cast<ptrdiff_t>(options.clients) + 1);
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (unsigned index = 0; index < options.clients; ++index) {
        threads.emplace_back(RunClient, std::ref(clients[index]), std::cref(warmUp[index]),
                             std::cref(timed[index]), inFlight, std::ref(start), std::ref(done),
                             std::ref(run.results[index]));
    }
    start.arrive_and_wait();
    run.started = Clock::now();
    const std::chrono::microseconds cpuBefore = server.CpuTime();
    const bool answered =
        AwaitClients(done, options.clients, server, std::chrono::seconds(options.patience));
    run.serverCpu = server.CpuTime() - cpuBefore;
    for (std::thread &thread : threads) {
        thread.join();
    }
    if (!answered) {
        throw std::runtime_error("radiohost serve did not answer every request within " +
                                 std::to_string(options.patience) + " s; it was stopped");
    }
    for (Client &client : clients) {
        client.Close();
    }
    run.status = server.Stop(std::chrono::seconds(5));
    return run;
}

// The round's figures; throws if a client failed or the server did not end
// well.
ServerRound Figures(const ClientsRun &run, const std::vector<std::vector<std::string>> &timed) {
    std::vector<uint32_t> roundTrips;
    Clock::time_point finished = run.started;
    size_t requests = 0;
    for (size_t index = 0; index < run.results.size(); ++index) {
        const ClientResult &result = run.results[index];
        if (!result.failure.empty()) {
            throw std::runtime_error("client " + std::to_string(index + 1) + ": " + result.failure);
        }
        finished = std::max(finished, result.finished);
        requests += timed[index].size();
        roundTrips.insert(roundTrips.end(), result.roundTripsNs.begin(), result.roundTripsNs.end());
    }
    if (run.status != 0) {
        throw std::runtime_error("radiohost serve ended with status " + std::to_string(run.status) +
                                 " after SIGTERM (0 expected)");
    }
    const double seconds = std::chrono::duration<double>(finished - run.started).count();
    const auto count = static_cast<double>(requests);
    ServerRound round;
    round.commandsPerSecond = count / seconds;
    round.serverCpuUsPerCommand = static_cast<double>(run.serverCpu.count()) / count;
    if (roundTrips.empty()) {
        return round;  // several in flight: no one round trip to time
    }
    round.maxUs = *std::max_element(roundTrips.begin(), roundTrips.end()) / 1000.0;
    round.medianUs = Percentile(roundTrips, 0.5) / 1000.0;
    round.p99Us = Percentile(roundTrips, 0.99) / 1000.0;
    return round;
}

// One server's round: a server of its own, its standard error kept and
// passed on (but for its line on stopping), stopped and reaped however the
// round ends.
ServerRound MeasureServer(const Options &options,
                          const std::vector<std::vector<std::string>> &warmUp,
                          const std::vector<std::vector<std::string>> &timed, size_t inFlight,
                          unsigned watchers = 0) {
    asio::io_context context;
    const uint16_t port = FreePort(context);
    const MemoryFile notes("");
    ChildProcess server(options.radiohost,
                        {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--max-clients",
                         std::to_string(options.clients + watchers), "--http", "off"},
                        -1, notes.Rewound());
    ClientsRun run;
    try {
        run = RunClients(options, warmUp, timed, inFlight, server, port, watchers);
    } catch (const std::exception &) {
        server.Stop(std::chrono::seconds(5));
        PassOnNotes(notes.Text(NotesShown));
        throw;
    }
    PassOnNotes(notes.Text(NotesShown));
    return Figures(run, timed);
}

// ---- One radiohost, no server.

// Seconds from start to exit of one radiohost reading the file.
double TimeSingleProcess(const Options &options, const MemoryFile &input) {
    const Clock::time_point started = Clock::now();
    ChildProcess radiohost(options.radiohost, {}, input.Rewound());
    const int status = radiohost.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (status != 0) {
        throw std::runtime_error("radiohost reading the commands ended with status " +
                                 std::to_string(status) + " (0 expected)");
    }
    return seconds;
}

// Commands per second of one radiohost run, its start-up (a run with no
// commands) taken off.
double MeasureSingleProcess(const Options &options, const MemoryFile &commands,
                            const MemoryFile &nothing, size_t count) {
    // The shortest of three: the start-up's own noise is what is left out.
    double startUp = TimeSingleProcess(options, nothing);
    for (int again = 0; again < 2; ++again) {
        startUp = std::min(startUp, TimeSingleProcess(options, nothing));
    }
    const double whole = TimeSingleProcess(options, commands);
    return static_cast<double>(count) / std::max(whole - startUp, 1e-9);
}

// ---- Reporting.

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.starts_with("model name")) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

std::string LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string oneMinute;
    loadavg >> oneMinute;
    return oneMinute.empty() ? "unknown" : oneMinute;
}

void PrintHeading(const Options &options, size_t singleCount) {
    std::printf(
        "radiohost serve: %u clients, each its own connection, %zu timed requests each "
        "(after %zu to warm up), %u rounds\n",
        options.clients, options.requests, options.warmUp, options.rounds);
    std::printf("machine: %u CPUs, %s; load average %s at start\n",
                std::thread::hardware_concurrency(), CpuModel().c_str(), LoadAverage().c_str());
    std::printf(
        "requests: tune 50%% (modes 1, 2, 3, 5), status 20%%, signal 15%%, settings 15%%; "
        "one at a time per client, each round trip timed\n");
    std::printf(
        "beside it: the same with %zu requests in flight per client (commands per second only)\n",
        options.inFlight);
    std::printf("the line: the radio simulated in radiohost, standard output to /dev/null\n");
    std::printf(
        "single process: radiohost reading the same commands (status left out, repeated to "
        "%zu) from standard input; its start-up taken off\n\n",
        singleCount);
    std::printf("%-7s %-51s | %-23s | %s\n", "", "one request in flight per client, timed",
                (std::to_string(options.inFlight) + " in flight per client").c_str(), "single");
    std::printf("%-7s %10s %10s %8s %8s %12s | %10s %12s | %10s\n", "round", "cmd/s", "median us",
                "p99 us", "max us", "server CPU", "cmd/s", "server CPU", "cmd/s");
    std::printf("%-7s %10s %10s %8s %8s %12s | %10s %12s | %10s\n", "", "", "", "", "",
                "us per cmd", "", "us per cmd", "");
}

// One round's figures: the server with one request in flight per client,
// the server with several, and the single process.
struct Round {
    ServerRound serve;
    ServerRound pipelined;
    double single = 0;
};

void PrintRow(const std::string &name, const Round &round) {
    std::printf("%-7s %10.0f %10.1f %8.1f %8.1f %12.2f | %10.0f %12.2f | %10.0f\n", name.c_str(),
                round.serve.commandsPerSecond, round.serve.medianUs, round.serve.p99Us,
                round.serve.maxUs, round.serve.serverCpuUsPerCommand,
                round.pipelined.commandsPerSecond, round.pipelined.serverCpuUsPerCommand,
                round.single);
    std::fflush(stdout);
}

// The throughput goal is the server's with requests in flight, as a client
// that has many commands to send sends them; one at a time, a client waits
// a round trip for each, and the kernel's waking of it sets the pace.
void PrintGoals(const Round &middle, size_t inFlight) {
    const double ratio = middle.pipelined.commandsPerSecond / middle.single;
    const double lockStep = middle.serve.commandsPerSecond / middle.single;
    std::printf(
        "\nserver / single process = %5.2f   goal >= 0.50  %s  (%zu in flight per client;"
        " one at a time: %.2f)\n",
        ratio, ratio >= 0.5 ? "met" : "NOT MET", inFlight, lockStep);
    const double p99Us = middle.serve.p99Us;
    std::printf("round trip p99         = %5.0f us   goal < 1000 us  %s\n", p99Us,
                p99Us < 1000 ? "met" : "NOT MET");
    // 8N2: a start bit, 8 data bits and 2 stop bits per byte. A tune in a
    // new mode is FA00014250000; (14 bytes) and MD2; (4 bytes).
    constexpr double BytesPerSecond = 4800.0 / 11.0;
    std::printf(
        "for scale: the wire at 4800 baud 8N2 carries %.0f bytes/s, %.0f tunes/s "
        "(FA and MD frames, 18 bytes a tune)\n",
        BytesPerSecond, BytesPerSecond / 18.0);
}

// ---- The command line.

std::optional<std::string_view> OptionValue(std::string_view argument, std::string_view name) {
    if (argument.size() <= name.size() || !argument.starts_with(name) ||
        argument[name.size()] != '=') {
        return std::nullopt;
    }
    return argument.substr(name.size() + 1);
}

template <typename Number>
bool ParsePositive(std::string_view digits, Number &number) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() && number > 0;
}

constexpr std::string_view Usage =
    "usage: serve_benchmark [--clients=N] [--requests=N] [--warm-up=N] [--in-flight=N] "
    "[--rounds=N] [--watchers=N] "
    "[--radiohost=PATH]\n";

std::optional<Options> ParseOptions(int argc, char **argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        bool good = false;
        if (const auto value = OptionValue(argument, "--clients")) {
            good = ParsePositive(*value, options.clients);
        } else if (const auto requests = OptionValue(argument, "--requests")) {
            good = ParsePositive(*requests, options.requests);
        } else if (const auto warmUp = OptionValue(argument, "--warm-up")) {
            good = ParsePositive(*warmUp, options.warmUp);
        } else if (const auto inFlight = OptionValue(argument, "--in-flight")) {
            good = ParsePositive(*inFlight, options.inFlight);
        } else if (const auto rounds = OptionValue(argument, "--rounds")) {
            good = ParsePositive(*rounds, options.rounds);
        } else if (const auto watchers = OptionValue(argument, "--watchers")) {
            good = ParsePositive(*watchers, options.watchers);
        } else if (const auto path = OptionValue(argument, "--radiohost")) {
            options.radiohost = *path;
            good = true;
        }
        if (!good) {
            std::fprintf(stderr, "serve_benchmark: bad option \"%s\"\n%s", argv[index],
                         Usage.data());
            return std::nullopt;
        }
    }
    return options;
}

// Each figure's median over the rounds.
Round MedianRound(const std::vector<Round> &rounds) {
    const auto median = [&rounds](auto figure) {
        std::vector<double> values;
        values.reserve(rounds.size());
        for (const Round &round : rounds) {
            values.push_back(figure(round));
        }
        return Median(values);
    };
    Round middle;
    middle.serve.commandsPerSecond =
        median([](const Round &r) { return r.serve.commandsPerSecond; });
    middle.serve.medianUs = median([](const Round &r) { return r.serve.medianUs; });
    middle.serve.p99Us = median([](const Round &r) { return r.serve.p99Us; });
    middle.serve.maxUs = median([](const Round &r) { return r.serve.maxUs; });
    middle.serve.serverCpuUsPerCommand =
        median([](const Round &r) { return r.serve.serverCpuUsPerCommand; });
    middle.pipelined.commandsPerSecond =
        median([](const Round &r) { return r.pipelined.commandsPerSecond; });
    middle.pipelined.serverCpuUsPerCommand =
        median([](const Round &r) { return r.pipelined.serverCpuUsPerCommand; });
    middle.single = median([](const Round &r) { return r.single; });
    return middle;
}

// The watchers' cost: the clients' tunes, one at a time, with the watchers
// and on a floor server that has none.
void RunWatcherRounds(const Options &options) {
    std::vector<std::vector<std::string>> warmUp;
    std::vector<std::vector<std::string>> timed;
    for (uint32_t client = 0; client < options.clients; ++client) {
        warmUp.push_back(TuneRequests(1000 + client, options.warmUp));
        timed.push_back(TuneRequests(1 + client, options.requests));
    }
    std::printf(
        "radiohost serve: %u clients tuning, one tune in flight each, %zu timed each; "
        "%u watchers on the line port beside them, against a floor server with none; %u rounds\n",
        options.clients, options.requests, options.watchers, options.rounds);
    std::printf("machine: %u CPUs, %s; load average %s at start\n\n",
                std::thread::hardware_concurrency(), CpuModel().c_str(), LoadAverage().c_str());
    std::printf("%-7s %12s %12s %8s %14s %14s %14s\n", "round", "floor tune/s", "watched", "ratio",
                "watched p99 us", "floor CPU us", "watched CPU us");
    std::vector<double> ratios;
    for (unsigned number = 1; number <= options.rounds; ++number) {
        const ServerRound floor = MeasureServer(options, warmUp, timed, 1);
        const ServerRound watched = MeasureServer(options, warmUp, timed, 1, options.watchers);
        ratios.push_back(watched.commandsPerSecond / floor.commandsPerSecond);
        std::printf("%-7u %12.0f %12.0f %8.2f %14.1f %14.2f %14.2f\n", number,
                    floor.commandsPerSecond, watched.commandsPerSecond, ratios.back(),
                    watched.p99Us, floor.serverCpuUsPerCommand, watched.serverCpuUsPerCommand);
        std::fflush(stdout);
    }
    const double ratio = Median(ratios);
    std::printf("\nwatched / floor = %.2f (median)   goal >= 0.90  %s\n", ratio,
                ratio >= 0.9 ? "met" : "NOT MET");
}

void RunRounds(const Options &options) {
    if (options.watchers > 0) {
        RunWatcherRounds(options);
        return;
    }
    std::vector<std::vector<std::string>> warmUp;
    std::vector<std::vector<std::string>> timed;
    for (uint32_t client = 0; client < options.clients; ++client) {
        warmUp.push_back(MixedRequests(1000 + client, options.warmUp));
        timed.push_back(MixedRequests(1 + client, options.requests));
    }
    size_t singleCount = 0;
    const MemoryFile commands(SingleProcessInput(timed, options.singleCommands, singleCount));
    const MemoryFile nothing("");

    PrintHeading(options, singleCount);
    std::vector<Round> rounds;
    for (unsigned number = 1; number <= options.rounds; ++number) {
        Round round;
        round.serve = MeasureServer(options, warmUp, timed, 1);
        round.pipelined = MeasureServer(options, warmUp, timed, options.inFlight);
        round.single = MeasureSingleProcess(options, commands, nothing, singleCount);
        PrintRow(std::to_string(number), round);
        rounds.push_back(round);
    }
    const Round middle = MedianRound(rounds);
    PrintRow("median", middle);
    PrintGoals(middle, options.inFlight);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const std::optional<Options> options = ParseOptions(argc, argv);
        if (!options) {
            return 2;
        }
        RunRounds(*options);
        return 0;
    } catch (const std::exception &error) {
        std::fflush(stdout);
        std::fprintf(stderr, "serve_benchmark: %s\n", error.what());
        return 1;
    }
}
