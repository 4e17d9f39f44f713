/*
 * Prepares COM, common controls and the window module, runs the main dialog modally, then shuts
 * down; a named mutex makes a second instance return -1 before any dialog.
 */
#include "main_window.h"

#include <commctrl.h>
#include <objbase.h>

#include "bkwin.h"
#include "main_dlg.h"
#include "privilege.h"

int RunMainWindow() {
  EnableDebugPrivilege();
  {
    CMainDlg dlg;
    dlg.DoModal(nullptr);
  }
  return 1;
}

int AptSweepMain(HINSTANCE hInstance) {
  CoInitialize(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  g_appModule.Init(hInstance);

  // Held until the process ends: the running instance never releases or closes it.
  HANDLE hMutex = CreateMutexW(nullptr, TRUE, APP_INSTANCE_MUTEX);
  // Must directly follow CreateMutexW, since another call could overwrite the error.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    ReleaseMutex(hMutex);
    CloseHandle(hMutex);
    return -1;
  }

  int nResult = RunMainWindow();
  g_appModule.Term();
  CoUninitialize();
  return nResult;
}
