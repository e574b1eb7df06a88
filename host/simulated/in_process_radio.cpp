// SPDX-License-Identifier: MIT
#include "simulated/in_process_radio.h"

#include <string>

namespace radiohost {

// Bytes after the last ";" stay pending in the model until a later Send, and each complete frame
// prints as one FrameLine.
void InProcessRadio::Send(std::string_view frame) {
    model_.Receive(frame,
                   [this](const TransceiverModel::Frame &received, const RadioDisplay &display) {
                       std::fputs(FrameLine(received, display).c_str(), output_);
                   });
}

}  // namespace radiohost
