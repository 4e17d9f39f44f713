// main_window.h - the process entry's steps, apart from WinMain itself.
#pragma once

#include <windows.h>

// Name of the single-instance mutex.
constexpr const wchar_t* APP_INSTANCE_MUTEX = L"{516F1D04-2C49-45c0-85E2-F9AC0D6B75D6}";

// Enables the debug privilege, builds the main window, runs it modally with no owner and
// destroys it. Returns 1 whatever the window's end code.
int RunMainWindow();

// The whole entry: COM, common controls, the application module, the single-instance guard
// (-1 at once for a second instance), RunMainWindow; returns the process exit code.
int AptSweepMain(HINSTANCE hInstance);
