/* SPDX-License-Identifier: MIT */
/* The public header is plain C: this must compile as C99 and C11, with the
 * host's declarations written the way the header asks. */
#include "radiodriver.h"

static void RADIODRIVER_CALL HostSend(const char *frame, int32_t length) {
    (void)frame;
    (void)length;
}

static void RADIODRIVER_CALL HostSignal(int32_t value) { (void)value; }

void HeaderIsC(EntryPointFn entry) {
    RadioState state = {{0}, 0, {0}, 0};
    char settings[11];
    int32_t terminator = 0;
    state.frequencyHz = 14250000u;
    state.mode = 1;
    entry(SetSendCallback, (uintptr_t)&HostSend);
    entry(SetSignalCallback, (uintptr_t)&HostSignal);
    entry(SetFrequencyAndMode, (uintptr_t)&state);
    entry(GetPortSettings, (uintptr_t)settings);
    entry(GetTerminator, (uintptr_t)&terminator);
}
