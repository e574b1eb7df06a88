// SPDX-License-Identifier: MIT
#include "server/event_log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace radiohost {

void EventLog::AppendLine(std::string_view head, std::string_view text) {
    Append(head);
    Append(text);
    Append("\n");
}

void EventLog::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        // A new block is opened only when there is none or the last is full, so every block but
        // the last stays full; Views finds a position's block by division on that rule.
        if (blocks_.empty() || blocks_.back()->used == blocks_.back()->capacity) {
            blocks_.push_back(std::make_shared<Block>(blockSize_));
        }
        Block &block = *blocks_.back();
        // With 40 bytes free and 100 to append, 40 fill this block and the loop opens a new one
        // for the other 60.
        const size_t taken = std::min(bytes.size(), block.capacity - block.used);
        std::memcpy(block.bytes.get() + block.used, bytes.data(), taken);
        block.used += taken;
        end_ += taken;
        bytes.remove_prefix(taken);
    }
}

// Every block but the last is full, so a position's block is found by
// division.
void EventLog::Views(LogPosition from, LogPosition to, std::vector<std::string_view> &views,
                     std::vector<BlockRef> *holds) const {
    // An empty, reversed or no longer kept range adds no views, so Copy of it returns an empty
    // string.
    if (from >= to || from < begin_ || to > end_) {
        return;
    }
    // With blockSize_ 65536 and begin_ 131072, from 200000 lies 68928 bytes in: block 1, offset
    // 3392.
    auto index = static_cast<size_t>((from - begin_) / blockSize_);
    auto offset = static_cast<size_t>((from - begin_) % blockSize_);
    LogPosition left = to - from;
    while (left > 0) {
        const std::shared_ptr<Block> &block = blocks_[index];
        // Only the first view starts at offset; each later one starts its block at 0 and is cut by
        // what the block has used.
        const size_t taken = std::min(static_cast<size_t>(left), block->used - offset);
        views.emplace_back(block->bytes.get() + offset, taken);
        if (holds != nullptr) {
            holds->push_back(block);
        }
        left -= taken;
        offset = 0;
        ++index;
    }
}

std::string EventLog::Copy(LogPosition from, LogPosition to) const {
    std::vector<std::string_view> views;
    Views(from, to, views);
    std::string bytes;
    // Guards the subtraction when to is not past from.
    bytes.reserve(static_cast<size_t>(to > from ? to - from : 0));
    for (const std::string_view view : views) {
        bytes.append(view);
    }
    return bytes;
}

void EventLog::DropBefore(LogPosition position) {
    // Only full blocks are let go, and begin_ grows by whole blocks, so the division in Views
    // stays right; a write in flight still holds any it points into.
    while (!blocks_.empty() && blocks_.front()->used == blocks_.front()->capacity &&
           begin_ + blocks_.front()->capacity <= position) {
        begin_ += blocks_.front()->capacity;
        blocks_.pop_front();
    }
}

// --- Outbox ---

void Outbox::CloseTail() {
    if (log_ == nullptr || tail_ >= log_->End()) {
        return;
    }
    const LogPosition end = log_->End();
    // The log read since the last piece becomes a piece of its own, so lines queued after it
    // follow those events.
    queuedBytes_ += static_cast<size_t>(end - tail_);
    queued_.push_back(Piece{tail_, end, {}});
    tail_ = end;
}

void Outbox::Queue(std::string_view line) {
    CloseTail();
    if (queued_.empty()) {
        queued_.push_back(Piece{tail_, tail_, {}});
    }
    // After CloseTail the last piece's stretch ends at tail_, so appending to its own bytes keeps
    // the order.
    queued_.back().own.append(line).push_back('\n');
    queuedBytes_ += line.size() + 1;
}

void Outbox::Follow(const EventLog &log, LogPosition position) {
    log_ = &log;
    tail_ = position;
}

void Outbox::Divert(LogPosition until, std::string_view own, LogPosition resume) {
    if (log_ == nullptr) {
        return;
    }
    // A stretch never runs backward: an until behind tail_ queues only the own lines.
    until = std::max(until, tail_);
    if (until > tail_ || !own.empty()) {
        queuedBytes_ += static_cast<size_t>(until - tail_) + own.size();
        queued_.push_back(Piece{tail_, until, std::string(own)});
    }
    // A resume before until would send bytes twice, so reading goes on from until at the earliest.
    tail_ = std::max(resume, until);
}

void Outbox::Materialize(Piece &piece) const {
    if (piece.from < piece.to) {
        // The copied stretch goes before the own bytes, as it was to be sent.
        piece.own.insert(0, log_->Copy(piece.from, piece.to));
    }
    piece.from = piece.to = 0;
}

void Outbox::Unfollow() {
    if (log_ == nullptr) {
        return;
    }
    CloseTail();
    // Queued pieces become plain bytes; pieces in flight keep their blocks through holds_.
    for (Piece &piece : queued_) {
        Materialize(piece);
    }
    log_ = nullptr;
    tail_ = 0;
}

bool Outbox::HasWaiting(bool withTail) const {
    return !queued_.empty() || (withTail && log_ != nullptr && tail_ < log_->End());
}

size_t Outbox::Unsent() const {
    // Counts the log past tail_ that no piece holds yet.
    const size_t unread = log_ != nullptr ? static_cast<size_t>(log_->End() - tail_) : 0;
    return queuedBytes_ + inFlightBytes_ + unread;
}

// A write in flight holds its own blocks: only what waits counts.
LogPosition Outbox::KeepFrom() const {
    return queued_.empty() ? tail_ : queued_.front().from;
}

void Outbox::StartWrite(bool withTail, std::vector<std::string_view> &views) {
    if (withTail) {
        CloseTail();
    }
    writing_ = true;
    inFlightBytes_ = queuedBytes_;
    queuedBytes_ = 0;
    inFlight_.assign(std::make_move_iterator(queued_.begin()),
                     std::make_move_iterator(queued_.end()));
    queued_.clear();
    for (const Piece &piece : inFlight_) {
        if (log_ != nullptr) {
            // holds_ keeps each block alive until Written, even after DropBefore.
            log_->Views(piece.from, piece.to, views, &holds_);
        }
        if (!piece.own.empty()) {
            views.emplace_back(piece.own);
        }
    }
}

void Outbox::Written() {
    writing_ = false;
    inFlight_.clear();
    // Releasing the holds lets blocks the log dropped be freed.
    holds_.clear();
    inFlightBytes_ = 0;
}

}  // namespace radiohost
