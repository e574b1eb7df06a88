// SPDX-License-Identifier: MIT
// The driver's behaviour as a host sees it: one table, played against every
// build of the library by every harness that loads it. Each scenario starts
// from a fresh load.
#pragma once

#include <climits>

#include "driver/scenario_player.h"

namespace scenarios {

using A = Argument;

// A tune request: SetFrequencyAndMode with a record holding these values.
inline Step Tune(uint32_t frequencyHz, int32_t mode, Argument record = A::Record) {
    // Tune fills only the record fields; value and retuneMode stay 0. The player writes
    // frequencyHz and mode little-endian into a record at offset 4 (A::Record) or offset 5
    // (A::MisalignedRecord) of a patterned buffer, and reports any other byte the driver changes.
    return Step{SetFrequencyAndMode, record, frequencyHz, mode};
}
// With the defaults the driver receives 0 as its argument, a null pointer. Op(SetSendCallback)
// therefore unregisters the send callback, and Op(GetPortSettings) passes a null destination.
inline Step Op(uint32_t operation, Argument argument = A::Value, uintptr_t value = 0) {
    return Step{operation, argument, 0, 0, value};
}
// A::Signal is registered through SetSignalCallback and every other argument through
// SetSendCallback. Register(A::SendB), for example, becomes Step{SetSendCallback, A::SendB}, and
// PlayStep hands the driver player.callbacks.sendB.
inline Step Register(Argument callback) {
    // The casts give both branches of the conditional the uint32_t type of Step::operation.
    return Step{callback == A::Signal ? static_cast<uint32_t>(SetSignalCallback)
                                      : static_cast<uint32_t>(SetSendCallback),
                callback};
}

// Each name becomes a gtest parameter name through ScenarioName, so names must be unique
// identifiers. Each expected line is what Note, SignalHost, PlayBufferStep or PlayIntegerStep
// appends. No scenario expects "record written", so any stray write into a record fails the
// comparison.
inline const std::vector<Scenario> &DriverScenarios() {
    // Mode frames follow the host's codes, not the digits. After Tune(1, 3) sends MD4, Tune(1, 2)
    // sends MD2 and Tune(1, 4) sends MD2 again, because 4 differs from 2. A first tune in mode 0
    // sends no mode frame. With SendRetuning, the step's mode 0 becomes 5 inside the frequency
    // frame's callback, and MD5 follows. When a callback unregisters during a tune, no mode frame
    // is sent, and the later tune in mode 1 still sends MD2.
    static const std::vector<Scenario> table = {
        {"TuneSendsFrequencyThenChangedMode",
         {Register(A::SendA), Tune(14'250'000, 1), Tune(14'250'000, 1)},
         {"A FA00014250000;", "A MD2;", "A FA00014250000;"}},

        {"FirstTuneInModeZeroSendsNoModeFrame",
         {Register(A::SendA), Tune(7'000'000, 0), Tune(7'000'000, 0)},
         {"A FA00007000000;", "A FA00007000000;"}},

        {"ModeMemoryComparesHostCodesNotDigits",
         {Register(A::SendA), Tune(1, 3), Tune(1, 0), Tune(1, 2), Tune(1, 4), Tune(1, 4)},
         {"A FA00000000001;", "A MD4;", "A FA00000000001;", "A MD1;", "A FA00000000001;", "A MD2;",
          "A FA00000000001;", "A MD2;", "A FA00000000001;"}},

        {"ModeDigitsAtEveryEdge",
         {Register(A::SendA), Tune(0, 1), Tune(0, 2), Tune(0, 3), Tune(0, 4), Tune(0, 5),
          Tune(0, 6), Tune(0, 100), Tune(0, -1), Tune(0, INT32_MIN), Tune(0, INT32_MAX),
          Tune(0, 0)},
         {"A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD4;",
          "A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD5;", "A FA00000000000;", "A MD2;",
          "A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD2;",
          "A FA00000000000;", "A MD2;", "A FA00000000000;", "A MD1;"}},

        {"NegativeModeBecomesTheLastMode",
         {Register(A::SendA), Tune(5, 5), Tune(5, -1), Tune(5, -1)},
         {"A FA00000000005;", "A MD5;", "A FA00000000005;", "A MD2;", "A FA00000000005;"}},

        {"WorkedFrequencies",
         {Register(A::SendA), Tune(0, 0), Tune(1, 0), Tune(7'000'000, 0), Tune(14'250'000, 0),
          Tune(144'390'000, 0), Tune(999'999'999, 0), Tune(10, 0), Tune(100'000'000, 0)},
         {"A FA00000000000;", "A FA00000000001;", "A FA00007000000;", "A FA00014250000;",
          "A FA00144390000;", "A FA00999999999;", "A FA00000000010;", "A FA00100000000;"}},

        {"FrequenciesFromOneGigahertzAreExactDecimal",
         {Register(A::SendA), Tune(1'000'000'000, 0), Tune(1'234'567'890, 0), Tune(UINT32_MAX, 0)},
         {"A FA01000000000;", "A FA01234567890;", "A FA04294967295;"}},

        {"RecordIsReadByOffsetAtAnOddAddress",
         {Register(A::SendA), Tune(144'390'000, 3, A::MisalignedRecord),
          Tune(50'313'000, 3, A::MisalignedRecord)},
         {"A FA00144390000;", "A MD4;", "A FA00050313000;"}},

        {"ModeIsReadAfterTheFrequencyFrameReturns",
         {Register(A::SendRetuning), Step{SetFrequencyAndMode, A::Record, 3'573'000, 0, 0, 5},
          Step{SetFrequencyAndMode, A::Record, 3'573'000, 0, 0, 5}},
         {"R FA00003573000;", "R MD5;", "R FA00003573000;"}},

        {"TransmitAndReceiveSendEveryTime",
         {Register(A::SendA), Op(Transmit), Op(Transmit, A::Value, 77), Op(Receive), Op(Receive)},
         {"A TX0;", "A TX0;", "A RX0;", "A RX0;"}},

        {"LaterSendCallbackReplacesTheEarlier",
         {Register(A::SendA), Op(Transmit), Register(A::SendB), Op(Transmit), Tune(28'074'000, 5),
          Op(Receive)},
         {"A TX0;", "B TX0;", "B FA00028074000;", "B MD5;", "B RX0;"}},

        {"RegisteringCallsNothing",
         {Register(A::SendA), Register(A::Signal), Register(A::SendB), Register(A::Signal)},
         {}},

        {"RaiseSignalPassesOneWhateverTheArgument",
         {Register(A::Signal), Op(RaiseSignal), Op(RaiseSignal, A::Value, 12345),
          Op(RaiseSignal, A::Value, UINTPTR_MAX)},
         {"signal 1", "signal 1", "signal 1"}},

        {"PortSettingsAreElevenBytesAndNoMore",
         {Op(GetPortSettings, A::Buffer)},
         {"buffer 4800,N,8,2\\x00#####"}},

        {"TerminatorWritesAllFourBytes",
         {Op(GetTerminator, A::Integer)},
         {"integer ee 3b 00 00 00 ee ee ee"}},

        {"QueriesSendNothing",
         {Register(A::SendA), Register(A::Signal), Op(GetPortSettings, A::Buffer),
          Op(GetTerminator, A::Integer), Op(Ignored8), Op(Ignored9)},
         {"buffer 4800,N,8,2\\x00#####", "integer ee 3b 00 00 00 ee ee ee"}},

        {"CodesAboveNineDoNothing",
         {Register(A::SendA), Register(A::Signal), Op(Ignored8, A::SendB), Op(Ignored9, A::SendB),
          Op(10, A::SendB), Op(UINT32_MAX, A::SendB), Op(0x80000000U, A::SendB),
          Step{10, A::Record, 1, 1}, Step{UINT32_MAX, A::Record, 1, 1}, Op(10, A::Buffer),
          Op(UINT32_MAX, A::Integer), Op(UINT32_MAX - 1, A::Signal), Op(Transmit), Tune(1, 0)},
         {"buffer ################", "integer ee ee ee ee ee ee ee ee", "A TX0;",
          "A FA00000000001;"}},

        {"SendingWithoutSendCallbackDoesNothing",
         {Register(A::Signal), Op(Transmit), Op(Receive), Tune(14'250'000, 1), Register(A::SendA),
          Tune(14'250'000, 1)},
         {"A FA00014250000;", "A MD2;"}},

        {"NullSendCallbackUnregisters",
         {Register(A::SendA), Op(Transmit), Op(SetSendCallback), Op(Transmit), Op(Receive),
          Tune(7'074'000, 3), Register(A::SendB), Tune(7'074'000, 3)},
         {"A TX0;", "B FA00007074000;", "B MD4;"}},

        {"RaiseSignalWithoutSignalCallbackDoesNothing",
         {Register(A::SendA), Op(RaiseSignal), Register(A::Signal), Op(RaiseSignal),
          Op(SetSignalCallback), Op(RaiseSignal)},
         {"signal 1"}},

        {"NullDestinationsAndRecordDoNothing",
         {Register(A::SendA), Register(A::Signal), Op(GetPortSettings), Op(GetTerminator),
          Op(SetFrequencyAndMode), Tune(1, 0)},
         {"A FA00000000001;"}},

        {"CallbackThatUnregistersStopsTheRequest",
         {Register(A::SendUnregistering), Tune(21'074'000, 1), Op(Transmit), Register(A::SendA),
          Tune(21'074'000, 1)},
         {"U FA00021074000;", "A FA00021074000;", "A MD2;"}},
    };
    // In the buffer lines, 11 bytes are written ("4800,N,8,2" and a zero) and 5 '#' guard bytes
    // are left untouched. In the integer lines, the int32_t at bytes+1 gets 3b 00 00 00 and the
    // 0xEE guards stay. Codes above nine leave both untouched, and their callback arguments
    // register nothing: Transmit still goes to A.
    return table;
}

}  // namespace scenarios
