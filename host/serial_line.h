// The radio's serial line, as every operating system gives it: opened for
// this program alone, set from the driver's line settings, with its modem
// lines (DTR and RTS, which key the transmitter on many radio interfaces)
// lowered and checked before any frame is sent. Made per operating system
// (serial_line_posix.cpp, serial_line_windows.cpp) on what every line shares
// (serial_line.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame_sink.h"
#include "line_settings.h"
#include "patience.h"
#include "stop_request.h"

namespace radiohost {

// What every serial line does alike: each frame goes out whole and in
// order, and a frame that a failure cut short is ended by the driver's
// terminator before the next one, so that the radio rejects the fragment
// and reads that frame whole. Each system's line writes the bytes.
class SerialLine : public FrameSink {
public:
    void Send(std::string_view frame) final;

protected:
    explicit SerialLine(int32_t terminator) : terminator_(terminator) {}

    // Writes every byte, in order, or throws LineError; done counts the
    // bytes the line has taken, also when it throws.
    virtual void WriteAll(std::string_view bytes, size_t &done) = 0;

private:
    void WriteNoting(std::string_view bytes);

    int32_t terminator_;
    // A failure cut the last frame short: the next send ends it first.
    bool cut_ = false;
};

// Opens and prepares the device; throws LineError naming the device and the
// reason ("cannot open /dev/ttyUSB0: Permission denied", "cannot use
// /dev/ttyUSB0: it is in use by another program"). The terminator is the
// driver's (GetTerminator); it ends a frame that a failure cut short, so
// that the radio reads the next frame whole. Waits on the line give way as
// the patience says; it must outlive the line.
std::unique_ptr<FrameSink> OpenSerialLine(const std::string &device, const LineSettings &settings,
                                          int32_t terminator, const Patience &patience);

}  // namespace radiohost
