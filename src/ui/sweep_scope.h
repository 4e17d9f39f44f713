// sweep_scope.h - what the main window says about a sweep's scope: the folder that the start
// page will sweep, and, once a sweep has ended, how much of it was checked and why the rest was
// not (the reasons the console front-end counts).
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
  // The counts of a sweep that has ended, from its controller: the files its walk took
  // (unreadable ones included), the entries it could not check by reason, and whether it was
  // stopped.
  void Take(const SScanProgress& progress);
  // The same counts one by one: an entry not checked (SCAN_SKIP_* reason), then the end.
  void AddSkip(LONG nReason, ULONG nCount = 1);
  void Finish(ULONG nTaken, bool bStopped);

  // Files read and handed to the engine.
  ULONG GetChecked() const;
  // Entries that could not be checked (files, and names too long for the walk), folders aside.
  ULONG GetNotChecked() const;
  // Folders the walk did not enter (unreadable, a link back into the walk).
  ULONG GetFoldersLeft() const;
  ULONG GetSkips(LONG nReason) const;

  // What the live step did (the running processes' files are among the files counted above).
  void TakeLive(const SLiveProgress& live) { m_live = live; }

  // The coverage line: "已检查 40,318 个文件，2 个未能检查（被占用 1、超过 100 MB 1）", then
  // "，1 个文件夹未进入（无法读取 1）" when the walk left folders out; after a live step
  // "，3 个进程的模块未检查（64 位 2、无权访问 1）" when some could not be listed, then
  // "，37 个网络连接（2 个 IPv6 未检查）" and "，3 条 hosts 记录" (and "，12 个 DNS 缓存域名" where
  // the system shows its cache); then "；扫描已停止，其余文件未检查" after a stop.
  std::wstring FormatLine() const;

 private:
  std::wstring LiveParts() const;

  std::array<ULONG, SCAN_SKIP_REASON_COUNT> m_anSkips{};
  ULONG m_nOtherFiles = 0;  // reasons this window has no words for
  ULONG m_nOtherFolders = 0;
  ULONG m_nTaken = 0;
  bool m_bStopped = false;
  SLiveProgress m_live;
};
