// SPDX-License-Identifier: MIT
// Feeds the transceiver model arbitrary bytes in arbitrary pieces. It
// must never crash, must count one frame per ";", must end in a state that
// valid frames could produce, and must end in the same state however the
// bytes were split.
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "simulated/transceiver_model.h"

namespace {

void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "transceiver fault: %s\n", what);
        std::abort();
    }
}

bool Reachable(const radiohost::RadioDisplay &display) {
    const char mode = display.modeDigit;
    return display.frequencyHz <= 99'999'999'999ULL &&
           (mode == 0 || mode == '1' || mode == '2' || mode == '4' || mode == '5');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into pieces.
    const uint8_t cutting = data[0];
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    radiohost::TransceiverModel inPieces;
    size_t position = 0;
    size_t piece = 1 + cutting % 17;
    uint64_t frames = 0;
    while (position < bytes.size()) {
        const std::string_view chunk = bytes.substr(position, piece);
        inPieces.Receive(chunk, [&frames](const radiohost::TransceiverModel::Frame &frame,
                                          const radiohost::RadioDisplay &display) {
            ++frames;
            Require(!frame.text.empty() && frame.text.back() == ';', "frame without \";\"");
            Require(frame.text.size() <= radiohost::TransceiverModel::MaxFrameLength,
                    "frame longer than the limit");
            Require(Reachable(display), "state no valid frames produce");
        });
        position += chunk.size();
        piece = 1 + (piece * 7 + cutting) % 23;
    }

    radiohost::TransceiverModel atOnce;
    atOnce.Receive(bytes);

    uint64_t terminators = 0;
    for (const char byte : bytes) {
        terminators += byte == ';' ? 1 : 0;
    }
    Require(frames == terminators, "not one frame per \";\"");
    Require(inPieces.Accepted() + inPieces.Rejected() == terminators, "counts do not add up");
    Require(Reachable(inPieces.Display()), "state no valid frames produce");
    Require(inPieces.Display() == atOnce.Display(), "state depends on how the bytes were cut");
    Require(inPieces.Accepted() == atOnce.Accepted() && inPieces.Rejected() == atOnce.Rejected(),
            "counts depend on how the bytes were cut");
    Require(inPieces.TakeReplies() == atOnce.TakeReplies(), "answers depend on the cutting");
    return 0;
}
