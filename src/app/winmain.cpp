// AptSweep.exe's entry point.
#include <windows.h>

#include "main_window.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) { return AptSweepMain(hInstance); }
