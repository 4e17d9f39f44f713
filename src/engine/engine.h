// engine.h - binding of the IOC engine library "ZQNIOC.so" that lies beside the executable.
//
// LoadEngine resolves the five entry points once per process; the library is never unloaded.
// InitEngine creates the per-sweep instance in g_hEngine on the window thread, before the workers
// start; the sweep asks it about each target through ScanEngineTarget, the one place that fills
// the engine's records, and the sweeping worker releases it at the end of its walk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zqnioc.h"

struct SEngineEntryPoints {
  PFN_ZQN_IOC_InitInstance pfnInitInstance = nullptr;
  PFN_ZQN_IOC_Release pfnRelease = nullptr;
  PFN_ZQN_IOC_Scan pfnScan = nullptr;
  PFN_ZQN_IOC_QueryReportInt pfnQueryReportInt = nullptr;
  PFN_ZQN_IOC_QueryReportStr pfnQueryReportStr = nullptr;
};

// The resolved entry points; all null until LoadEngine succeeded.
extern SEngineEntryPoints g_engine;
// The instance of the current sweep.
extern int32_t g_hEngine;

// Loads strExeDir + "\ZQNIOC.so" and resolves the five entry points. True only when all five are
// found; a second call after a success returns true at once.
bool LoadEngine(const std::wstring& strExeDir);
bool IsEngineLoaded();

// Makes strExeDir the working folder, clears g_hEngine and creates an instance with the settings
// file strExeDir + "\config.ini". 0 on success, otherwise the engine's error code. Without a loaded
// engine it gives IOC_E_INTERNAL and calls nothing.
int32_t InitEngine(const std::wstring& strExeDir);
// The same with a settings file of the caller's choice (the console front-end's --config).
int32_t InitEngineWithConfig(const std::wstring& strWorkDir, const std::wstring& strConfigPath);
// Releases g_hEngine (sweeping worker, once at the end of its walk).
void ReleaseEngine();

class IDetectionSink;

// One thing the engine is asked about.
struct SEngineTarget {
  int32_t nKind = IOC_KIND_HASH;  // IOC_KIND_*
  // IOC_KIND_HASH: the file's contents (cbData bytes); IOC_KIND_IP: an IocIpPair; IOC_KIND_DOMAIN
  // and IOC_KIND_URI: a NUL-terminated text (cbData unused).
  const void* pData = nullptr;
  uint32_t cbData = 0;
  // IOC_KIND_HASH: the file's full path (null: none); its ANSI form is the record's name (see
  // WideToThreadAnsi).
  const std::wstring* pstrName = nullptr;
};

// Asks the current instance (g_hEngine) about one target. Every report comes back, on this thread
// and before the call returns, through OnEngineReport, which hands detections to pSink (null: the
// name field is all a detection text can be made from, and it is lost). Returns the engine's
// result; without a loaded engine nothing is asked and IOC_E_INTERNAL is returned. Any thread of a
// running sweep.
int32_t ScanEngineTarget(const SEngineTarget& target, IDetectionSink* pSink);

// Wide text in the calling thread's ANSI code page, the form the engine records carry. Without
// best-fit mapping: a character the code page lacks becomes its default character ("?"), never a
// look-alike ("ｓｖｃｈｏｓｔ.exe" must not reach the engine as "svchost.exe", nor "＼" as "\").
std::string WideToThreadAnsi(const std::wstring& strText);
// The same into a fixed field of cbField bytes, cut to fit and always terminated (an empty text
// when the conversion fails).
void WideToThreadAnsiField(const std::wstring& strText, char* pszField, int cbField);
