// sweep_scope.h - what the main window says about a sweep's scope: the folder that the start
// page will sweep, and, once a sweep has ended, how much of it was checked and why the rest was
// not (the same reasons the console front-end counts).
//
// Window thread only.
#pragma once

#include <windows.h>

#include <array>
#include <string>

#include "scan/scan_controller.h"

// The start page's second start control with /path: "扫描文件夹 <folder> ›".
std::wstring FormatScanFolderText(const std::wstring& strFolder);

// A number with a comma between groups of three digits: 40320 -> "40,320".
std::wstring FormatCount(ULONG nValue);

class CSweepCoverage {
 public:
  // A new sweep: nothing counted.
  void Reset();
  // One entry the sweep could not check (an SN_FILE_SKIPPED notice), by its SCAN_SKIP_* reason.
  void AddSkip(LONG nReason);
  // The sweep's end: the files its walk took (the controller's m_nScannedFiles, unreadable ones
  // included) and whether it was stopped before the end.
  void Finish(ULONG nTaken, bool bStopped);

  // Files read and handed to the engine.
  ULONG GetChecked() const;
  // Entries that could not be checked (files, and names too long for the walk), folders aside.
  ULONG GetNotChecked() const;
  ULONG GetSkips(LONG nReason) const;
  ULONG GetUnreadableFolders() const { return GetSkips(SCAN_SKIP_FOLDER_UNREADABLE); }

  // The coverage line: "已检查 40,318 个文件，2 个未能检查（被占用 1、超过 100 MB 1）", then
  // "，1 个文件夹无法读取" when some could not be listed, then "；扫描已停止，其余文件未检查"
  // after a stop.
  std::wstring FormatLine() const;

 private:
  std::array<ULONG, SCAN_SKIP_REASON_COUNT> m_anSkips{};
  ULONG m_nUnknown = 0;  // reasons this window does not know
  ULONG m_nTaken = 0;
  bool m_bStopped = false;
};
