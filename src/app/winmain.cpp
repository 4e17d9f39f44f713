// AptSweep.exe's entry point.
#include <windows.h>

#include "main_window.h"
#include "scan/crash_guard.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
  // A fault anywhere (the engine included) ends the program with one line on the debugger output
  // and exit code 3, never with a code that could pass for a normal end.
  InstallCrashGuard(L"AptSweep", CRASH_TO_DEBUGGER);
  return AptSweepMain(hInstance);
}
