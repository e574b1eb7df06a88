// The radio's serial line, as every operating system gives it: opened for
// this program alone, set from the driver's line settings, with its modem
// lines (DTR and RTS, which key the transmitter on many radio interfaces)
// lowered and checked before any frame is sent. Made per operating system
// (serial_line_posix.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame_sink.h"
#include "line_settings.h"
#include "stop_request.h"

namespace radiohost {

// Opens and prepares the device; throws LineError naming the device and the
// reason ("cannot open /dev/ttyUSB0: Permission denied", "cannot use
// /dev/ttyUSB0: it is in use by another program"). The terminator is the
// driver's (GetTerminator); it ends a frame that a failure cut short, so
// that the radio reads the next frame whole. Waits on the line give way as
// the patience says; it must outlive the line.
std::unique_ptr<FrameSink> OpenSerialLine(const std::string &device, const LineSettings &settings,
                                          int32_t terminator, const Patience &patience);

}  // namespace radiohost
