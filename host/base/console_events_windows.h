// SPDX-License-Identifier: MIT
// The console's side of a stop request on Windows, named so that a test can
// play the console's thread: the handler that InstallSignalHandlers gives
// the console, and the wait with which it holds a closing process until the
// run has ended (stop_request_windows.cpp).
#pragma once

#include <windows.h>

namespace radiohost {

// Takes a console event: requests a stop of the request installed, if any.
// For the console closing, logoff and shutdown, after which Windows ends
// the process as soon as this returns, it returns only once that request
// has been destroyed.
BOOL WINAPI OnConsoleEvent(DWORD event);

// How the handler waits for the run to end: as WaitForSingleObject.
using ConsoleHold = DWORD(WINAPI *)(HANDLE runEnded, DWORD milliseconds);

// Puts hold in the place of WaitForSingleObject (nullptr puts that back),
// for a test; returns the one it replaced.
ConsoleHold ReplaceConsoleHold(ConsoleHold hold);

}  // namespace radiohost
