/* SPDX-License-Identifier: MIT */
/* A host in plain C: loads the installed driver from RADIODRIVER_PLUGIN,
 * tunes through a callback and checks the frames it is handed. Built both by
 * CMake's find_package and by pkg-config's flags. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "radiodriver.h"

static char received[64];
static size_t receivedLength;

static void RADIODRIVER_CALL Collect(const char *frame, int32_t length) {
    if (length > 0 && receivedLength + (size_t)length < sizeof received) {
        memcpy(received + receivedLength, frame, (size_t)length);
        receivedLength += (size_t)length;
    }
}

int main(void) {
    const char *expected = "FA00014250000;MD2;";
    RadioState state;
    EntryPointFn entry;
    void *library = dlopen(RADIODRIVER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", RADIODRIVER_PLUGIN, dlerror());
        return 1;
    }
    entry = (EntryPointFn)(uintptr_t)dlsym(library, "EntryPoint");
    if (entry == NULL) {
        fprintf(stderr, "cannot use %s: it has no EntryPoint\n", RADIODRIVER_PLUGIN);
        return 1;
    }
    memset(&state, 0, sizeof state);
    state.frequencyHz = 14250000u;
    state.mode = 1;
    entry(SetSendCallback, (uintptr_t)&Collect);
    entry(SetFrequencyAndMode, (uintptr_t)&state);
    dlclose(library);
    if (receivedLength != strlen(expected) || memcmp(received, expected, receivedLength) != 0) {
        fprintf(stderr, "expected %s, received %.*s\n", expected, (int)receivedLength, received);
        return 1;
    }
    printf("%s loaded from %s\n", expected, RADIODRIVER_PLUGIN);
    return 0;
}
