// SPDX-License-Identifier: MIT
// The events the line port's watchers get, made once for all of them. The
// server appends each command's event lines to one log; each watcher's
// outbox reads the log from its own place, so that sending a command's
// events to a hundred watchers costs the server one append, not a hundred
// copies, and each watcher's write is a view of the shared bytes.
//
// A watcher whose events differ from the others' (the holder of the key,
// one that lost it, a new one) gets its own lines in place of a stretch of
// the log: its outbox diverts around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace radiohost {

// A place in the log: the count of bytes appended before it, ever.
using LogPosition = uint64_t;

class EventLog {
public:
    // Bytes are kept in blocks that never move, so that a write in flight
    // may point into them; a block lives while the log or a write holds it.
    struct Block {
        explicit Block(size_t size) : bytes(new char[size]), capacity(size) {}
        std::unique_ptr<char[]> bytes;
        size_t capacity;
        size_t used = 0;
    };
    using BlockRef = std::shared_ptr<const Block>;

    explicit EventLog(size_t blockSize = DefaultBlockSize) : blockSize_(blockSize) {}

    [[nodiscard]] LogPosition End() const { return end_; }
    // Where the oldest byte still kept begins.
    [[nodiscard]] LogPosition Begin() const { return begin_; }

    // head, then text, then a line feed.
    void AppendLine(std::string_view head, std::string_view text = {});

    // The bytes of [from, to), which must still be kept, as views in order,
    // and the blocks they lie in (for a write to hold).
    void Views(LogPosition from, LogPosition to, std::vector<std::string_view> &views,
               std::vector<BlockRef> *holds = nullptr) const;
    // The same bytes, copied.
    [[nodiscard]] std::string Copy(LogPosition from, LogPosition to) const;

    // Lets go of the blocks wholly before position: nobody reads there.
    void DropBefore(LogPosition position);

    static constexpr size_t DefaultBlockSize = size_t{64} * 1024;

private:
    void Append(std::string_view bytes);

    size_t blockSize_;
    std::deque<std::shared_ptr<Block>> blocks_;
    LogPosition begin_ = 0;  // where blocks_.front() begins
    LogPosition end_ = 0;
};

// What one connection has to send, in order: its own lines (replies), and,
// while it watches, the event log from its place on. Nothing of the log is
// copied while it watches.
class Outbox {
public:
    Outbox() = default;

    // Queues a line of its own after all that is queued, and after the log
    // up to its present end if it follows the log.
    void Queue(std::string_view line);

    // Reads the log from position on (its end, or earlier for the events
    // made since a point), after all that is queued.
    void Follow(const EventLog &log, LogPosition position);
    [[nodiscard]] bool Follows() const { return log_ != nullptr; }
    // Takes the log up to until, then its own lines (each ending in a line
    // feed, possibly none), and reads on from resume, skipping what lies
    // between: where its events are not the others'.
    void Divert(LogPosition until, std::string_view own, LogPosition resume);
    // Stops reading the log at its present end; what is queued of the log
    // is copied, so that the log need not keep it.
    void Unfollow();

    // Whether anything waits to be sent (withTail: counting the log read
    // since the last write, else only the lines queued and what precedes
    // them).
    [[nodiscard]] bool HasWaiting(bool withTail) const;
    // Bytes queued or in flight: what the client has left unread.
    [[nodiscard]] size_t Unsent() const;
    // The oldest place in the log it may still read from.
    [[nodiscard]] LogPosition KeepFrom() const;

    // Moves what waits (withTail as for HasWaiting) into the write in
    // flight, and gives its bytes as views; they stay valid until Written.
    // Only one write at a time.
    void StartWrite(bool withTail, std::vector<std::string_view> &views);
    // So many bytes of the write in flight have gone out.
    void Sent(size_t length) { inFlightBytes_ -= std::min(length, inFlightBytes_); }
    void Written();
    [[nodiscard]] bool Writing() const { return writing_; }

private:
    // A stretch of the log, then bytes of its own.
    struct Piece {
        LogPosition from = 0;
        LogPosition to = 0;
        std::string own;
    };
    void CloseTail();
    void Materialize(Piece &piece) const;

    const EventLog *log_ = nullptr;
    LogPosition tail_ = 0;  // where its reading of the log goes on
    std::deque<Piece> queued_;
    size_t queuedBytes_ = 0;
    // The write in flight: its pieces (their own bytes), the log's blocks
    // it points into, and its size.
    std::vector<Piece> inFlight_;
    std::vector<EventLog::BlockRef> holds_;
    size_t inFlightBytes_ = 0;
    bool writing_ = false;
};

}  // namespace radiohost
