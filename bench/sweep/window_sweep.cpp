// The window's sweep, timed: the real main window, shown, sweeps FOLDER with the settings of
// CONFIG from a click on its start control until it shows 100%, with the engine beside this
// program. window_sweep.exe CONFIG FOLDER prints "seconds files rows" (at most 600 s of waiting).
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../../tests/common/main_dlg_testing.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_sweep.exe CONFIG FOLDER\n");
    return 2;
  }
  CoInitialize(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  g_appModule.Init(GetModuleHandleW(nullptr));
  int nResult = 1;
  {
    CQuietMainDlg dlg;
    if (!dlg.Create(nullptr, TRUE)) {
      std::fprintf(stderr, "the main window could not be created\n");
      return 1;
    }
    for (const std::wstring& strBox : dlg.m_vecBoxes) std::fprintf(stderr, "box: %ls\n", strBox.c_str());
    SScanSettings settings = dlg.m_scan.GetSettings();
    settings.strConfigPath = argv[1];
    settings.vecTargets = {argv[2]};
    dlg.m_scan.SetSettings(settings);
    auto tStart = std::chrono::steady_clock::now();
    auto tEnd = tStart + std::chrono::seconds(600);
    SendClick(dlg, IDC_MAIN_START);
    MSG msg;
    while (dlg.GetItemText(IDC_MAIN_PERCENT) != L"100%" && std::chrono::steady_clock::now() < tEnd) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    if (dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%") {
      std::printf("%.3f %lu %d\n", dSeconds,
                  static_cast<unsigned long>(dlg.m_scan.GetProgress().nScannedFiles),
                  dlg.m_wndList.GetItemCount());
      nResult = 0;
    } else {
      std::fprintf(stderr, "the sweep did not finish within 600 s\n");
    }
    dlg.m_scan.StopAndWait();
    dlg.DestroyWindow();
  }
  g_appModule.Term();
  CoUninitialize();
  return nResult;
}
