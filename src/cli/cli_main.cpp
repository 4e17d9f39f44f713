// AptSweepCli.exe - the sweep without a window, for scripts and remote shells: the same controller,
// walks, engine binding and detection text as the window, results on standard output or a file.
#include <windows.h>
#include <oleauto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_records.h"
#include "cli/cli_run.h"
#include "engine/detection.h"
#include "engine/engine.h"
#include "notify/notify_queue.h"
#include "scan/crash_guard.h"
#include "scan/scan_controller.h"
#include "win32/exe_folder.h"
#include "win32/output_file.h"

namespace {

constexpr int CLI_EXIT_CLEAN = 0;
constexpr int CLI_EXIT_FOUND = 1;
constexpr int CLI_EXIT_ERROR = 2;
constexpr int CLI_EXIT_INTERNAL = CRASH_EXIT_CODE;  // 3: a fault; the results are incomplete
constexpr int CLI_EXIT_OUTPUT = 4;                  // the results could not all be written
constexpr int CLI_EXIT_INTERRUPTED = 5;             // stopped before the end, nothing found so far
constexpr DWORD CLI_PROGRESS_MS = 200;
// The engine found no feed file where the settings point and none was given: the release as it comes.
constexpr wchar_t CLI_TEXT_NO_FEED[] = L"no indicator feed loaded: put feed files in ioc\\";

// The settings file of a run with --feed: written beside the program, or in the temporary folder
// where that cannot be written, and removed when the run ends.
class CFeedSettingsFile {
 public:
  CFeedSettingsFile() = default;
  ~CFeedSettingsFile() {
    if (!m_strPath.empty()) DeleteFileW(m_strPath.c_str());
  }
  CFeedSettingsFile(const CFeedSettingsFile&) = delete;
  CFeedSettingsFile& operator=(const CFeedSettingsFile&) = delete;

  bool Write(const std::wstring& strConfig, const std::vector<std::wstring>& vecFeeds,
             const std::wstring& strExeDir, std::wstring* pstrWhy) {
    const std::wstring strName = L"\\config.feeds-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    wchar_t szTemp[MAX_PATH] = L"";
    DWORD cchTemp = GetTempPathW(MAX_PATH, szTemp);
    std::wstring strTemp(szTemp, cchTemp > 0 && cchTemp < MAX_PATH ? cchTemp : 0);
    if (!strTemp.empty() && strTemp.back() == L'\\') strTemp.pop_back();
    for (const std::wstring& strFolder : {strExeDir, strTemp}) {
      if (strFolder.empty()) continue;
      if (WriteFeedSettings(strConfig, vecFeeds, strFolder + strName, pstrWhy)) {
        m_strPath = strFolder + strName;
        return true;
      }
      if (pstrWhy->find(L"';'") != std::wstring::npos) return false;  // no folder helps that
    }
    return false;
  }
  const std::wstring& Path() const { return m_strPath; }

 private:
  std::wstring m_strPath;
};

std::atomic<CScanController*> g_pController{nullptr};
std::atomic<LONG> g_bInterrupted{0};

BOOL WINAPI OnConsoleControl(DWORD dwType) {
  if (dwType == CTRL_C_EVENT || dwType == CTRL_BREAK_EVENT || dwType == CTRL_CLOSE_EVENT) {
    g_bInterrupted.store(1);
    if (CScanController* pController = g_pController.load()) pController->RequestStop();
    return TRUE;
  }
  return FALSE;
}

bool IsConsole(HANDLE hHandle) {
  DWORD dwMode = 0;
  return hHandle && hHandle != INVALID_HANDLE_VALUE && GetConsoleMode(hHandle, &dwMode);
}

// Writes UTF-8 text to an output: through the console's own call when it is one (so that every
// character shows), as the bytes themselves otherwise. False, with the system's error code in
// *pdwError, unless every unit was written.
bool WriteUtf8(COutputFile* pOutput, const std::string& strUtf8, DWORD* pdwError) {
  *pdwError = 0;
  if (strUtf8.empty()) return true;
  if (!IsConsole(pOutput->Get())) return pOutput->WriteAll(strUtf8.data(), strUtf8.size(), pdwError);
  const std::wstring strWide = Utf8ToWide(strUtf8);
  DWORD dwDone = 0;
  if (WriteConsoleW(pOutput->Get(), strWide.data(), static_cast<DWORD>(strWide.size()), &dwDone, nullptr) &&
      dwDone == strWide.size())
    return true;
  *pdwError = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
  return false;
}

bool WriteText(HANDLE hHandle, const std::wstring& strText) {
  COutputFile output;
  output.Attach(hHandle);
  DWORD dwError = 0;
  return WriteUtf8(&output, WideToUtf8(strText), &dwError);
}

// The system's text for an error code, on one line.
std::wstring SystemErrorText(DWORD dwError) {
  wchar_t* pszText = nullptr;
  DWORD cch = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      dwError, 0, reinterpret_cast<wchar_t*>(&pszText), 0, nullptr);
  std::wstring strText = cch && pszText ? std::wstring(pszText, cch) : std::wstring();
  if (pszText) LocalFree(pszText);
  while (!strText.empty() && (strText.back() == L'\n' || strText.back() == L'\r' || strText.back() == L' ' ||
                              strText.back() == L'.'))
    strText.pop_back();
  return (strText.empty() ? L"error" : strText) + L" (error " + std::to_wstring(dwError) + L")";
}

void WriteError(const std::wstring& strLine) {
  WriteText(GetStdHandle(STD_ERROR_HANDLE), L"AptSweepCli: " + strLine + L"\n");
}

std::wstring Widen(const char* psz) {
  std::wstring str;
  while (*psz) str += static_cast<wchar_t>(static_cast<unsigned char>(*psz++));
  return str;
}

std::wstring FullPath(const std::wstring& strPath) {
  DWORD cch = GetFullPathNameW(strPath.c_str(), 0, nullptr, nullptr);
  if (cch == 0) return strPath;
  std::wstring strFull(cch, L'\0');
  cch = GetFullPathNameW(strPath.c_str(), cch, strFull.data(), nullptr);
  strFull.resize(cch);
  return strFull;
}

// The console's side of a sweep: its notices become records on the output, the engine's failure
// a line on standard error.
class CConsoleSweep : public IScanHost {
 public:
  CConsoleSweep(const SCliOptions& options, COutputFile* pOutput, std::wstring strOutputName)
      : m_options(options), m_pOutput(pOutput), m_strOutputName(std::move(strOutputName)) {
    m_bProgress = !options.bQuiet && IsConsole(GetStdHandle(STD_ERROR_HANDLE));
  }

  // IScanHost: the console shows no pages; it starts only one sweep, and drains its own queue.
  void OnSweepStarted() override {}
  void OnSweepPaused(bool) override {}
  void OnSweepStopped(bool) override {}
  void OnSweepEnded() override {}
  void OnSweepFailed(int32_t nEngineCode) override { m_nInitError = nEngineCode; }

  void Take(const SScanNotice& notice) {
    BSTR bstr = CNotifyQueue::IsStringCode(notice.nCode) ? reinterpret_cast<BSTR>(notice.wArg) : nullptr;
    std::wstring strText;
    if (bstr) strText.assign(bstr, SysStringLen(bstr));
    switch (notice.nCode) {
      case SN_LIVE_PROCESS:
        // The process of the detection that comes next (a running program's file).
        m_bProcess = DecodeLiveOwner(strText, &m_process);
        break;
      case SN_DETECTION:
        ++m_nDetections;
        WriteRecord(m_records.Detection(strText, notice.nDetail, m_bProcess ? &m_process : nullptr), true);
        m_bProcess = false;
        break;
      case SN_LIVE_FINDING: WriteRecord(m_records.LiveFinding(strText), true); break;
      case SN_FILE_SKIPPED:
        if (notice.nDetail >= 0 && notice.nDetail < SCAN_SKIP_REASON_COUNT) ++m_anSkips[notice.nDetail];
        WriteRecord(m_records.Skip(strText, ScanSkipReasonName(notice.nDetail)), false);
        break;
      case SN_CURRENT_FILE: m_strCurrent = strText; break;
      case SN_PROGRESS: m_nPercent = static_cast<ULONG>(notice.wArg); break;
      case SN_FINISHED: m_bFinished = true; break;
      default: break;
    }
    if (bstr) SysFreeString(bstr);
  }

  void ShowProgress(ULONG nScanned, double dSeconds, bool bFinal) {
    if (!m_bProgress) return;
    HANDLE hErr = GetStdHandle(STD_ERROR_HANDLE);
    if (bFinal) {
      WriteText(hErr, L"\r" + std::wstring(79, L' ') + L"\r");
      return;
    }
    wchar_t szHead[96];
    swprintf(szHead, 96, L"\r%3lu%%  %lu files  %.0f files/s  ", m_nPercent > 99 ? 99UL : m_nPercent,
             nScanned, dSeconds > 0 ? nScanned / dSeconds : 0.0);
    std::wstring strLine = szHead;
    std::wstring strFile = m_strCurrent;
    size_t nRoom = strLine.size() < 79 ? 79 - strLine.size() : 0;
    if (strFile.size() > nRoom)
      strFile = nRoom > 3 ? L"..." + strFile.substr(strFile.size() - (nRoom - 3)) : L"";
    strLine += strFile;
    strLine += std::wstring(80 - std::min<size_t>(strLine.size(), 80), L' ');
    WriteText(hErr, strLine);
  }

  // A record goes out whole in one write; a detection and the summary are also pushed to the
  // disk, so that they stay even if the machine dies next (a pipe needs no push).
  void WriteRecord(const std::string& strLine, bool bFlush) {
    if (strLine.empty()) return;
    Write(strLine);
    if (bFlush) FlushOutput();
  }

  // What the sweep covered, from its counts and the entries not checked that came out.
  SCliSummary MakeSummary(const SScanProgress& progress, long nLost, double dSeconds,
                          bool bInterrupted) const {
    SCliSummary summary = m_run;
    // The live step's files count as files (checked, or not with their reasons) beside the walk's.
    summary.nFilesCounted = progress.nTotalFiles + progress.live.nFiles;
    summary.nFilesScanned = progress.nScannedFiles + progress.live.nFiles;
    summary.nFilesChecked = progress.nCheckedFiles + progress.live.nFilesChecked;
    summary.live = progress.live;
    summary.nDetections = m_nDetections;
    summary.nDetectionsLost = nLost;
    for (LONG nReason = 1; nReason < SCAN_SKIP_REASON_COUNT; ++nReason) {
      if (!m_anSkips[nReason]) continue;
      const bool bFolder = IsFolderSkipReason(nReason);
      (bFolder ? summary.nFoldersNotChecked : summary.nNotChecked) += m_anSkips[nReason];
      (bFolder ? summary.vecFolderReasons : summary.vecReasons)
          .emplace_back(ScanSkipReasonName(nReason), m_anSkips[nReason]);
    }
    summary.bCountComplete = progress.bCountDone;
    if (bInterrupted && progress.bCountDone) {
      const long long nDone = static_cast<long long>(summary.nFilesChecked) + summary.nNotChecked;
      summary.nFilesNotReached = nDone < summary.nFilesCounted ? summary.nFilesCounted - nDone : 0;
    }
    summary.dSeconds = dSeconds;
    summary.bInterrupted = bInterrupted;
    return summary;
  }

  // No sweep: the reason on standard error, and a summary record saying why, so that a collector
  // of the output learns it too.
  int Fail(const std::wstring& strWhy) {
    WriteError(strWhy);
    SCliSummary summary = m_run;
    summary.nExitCode = CLI_EXIT_ERROR;
    summary.strError = strWhy;
    WriteRecord(m_records.Summary(summary), true);
    // A summary that did not get in leaves an earlier results file as it was.
    if (OutputFailed()) {
      ReportOutputFailure();
      return CLI_EXIT_OUTPUT;
    }
    return Close(CLI_EXIT_ERROR);
  }

  // The results file takes its final name (a file replaced only as a whole); exit code 4 when it
  // cannot, the results then left in the partial file.
  int Close(int nExitCode) {
    DWORD dwError = 0;
    if (m_pOutput->Commit(&dwError)) return nExitCode;
    WriteError(L"cannot put the results in place of " + m_strOutputName + L": " + SystemErrorText(dwError) +
               L"; they are in " + m_strOutputName + m_pOutput->PartialSuffix());
    return CLI_EXIT_OUTPUT;
  }

  // One result line. After the first failed write nothing more is written: the caller stops the
  // sweep and says what failed.
  // A file keeps only whole lines: the part of a line that did get in is cut off again.
  void Write(const std::string& strLine) {
    if (m_dwOutputError) return;
    if (WriteUtf8(m_pOutput, strLine, &m_dwOutputError)) ++m_nLinesWritten;
  }

  // A file's last bytes may fail only when they reach the disk.
  void FlushOutput() {
    if (!m_dwOutputError) m_pOutput->Flush(&m_dwOutputError);
  }

  bool OutputFailed() const { return m_dwOutputError != 0; }
  void ReportOutputFailure() const {
    std::wstring strWhere = m_pOutput->PartialPath().empty()
                                ? std::wstring()
                                : L" (kept in " + m_strOutputName + m_pOutput->PartialSuffix() + L")";
    WriteError(L"cannot write the results to " + m_strOutputName + L": " + SystemErrorText(m_dwOutputError) +
               L"; the sweep was stopped after " + std::to_wstring(m_nLinesWritten) + L" lines" + strWhere);
  }

  const SCliOptions& m_options;
  COutputFile* m_pOutput;
  CCliRecords m_records{m_options.eFormat};
  std::wstring m_strOutputName;
  int32_t m_nInitError = 0;  // the engine's code when the start could not initialise it
  SCliSummary m_run;         // what every summary says of the run itself (tool, targets, feeds)
  DWORD m_dwOutputError = 0;
  long m_nLinesWritten = 0;
  bool m_bProgress = false;
  bool m_bFinished = false;
  long m_nDetections = 0;
  bool m_bProcess = false;  // m_process belongs to the next detection
  SLiveOwner m_process;
  std::array<long, SCAN_SKIP_REASON_COUNT> m_anSkips{};
  std::wstring m_strCurrent;
  ULONG m_nPercent = 0;
};

int RunCli(const std::vector<std::wstring>& vecArgs) {
  SCliOptions options;
  std::wstring strError;
  if (!ParseCliArgs(vecArgs, &options, &strError)) {
    WriteError(strError + L" (--help lists the options)");
    return CLI_EXIT_ERROR;
  }
  if (options.bHelp)
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), CliUsage()) ? CLI_EXIT_CLEAN : CLI_EXIT_OUTPUT;
  const std::wstring strExeDir = GetExeDir();
  const std::string strEngineVersion = FileVersionOf(strExeDir + L"\\ZQNIOC.so");
  if (options.bVersion) {
    const std::string strLine = std::string(CLI_AGENT_NAME) + " " + CliVersion() + " (engine ZQNIOC.so " +
                                (strEngineVersion.empty() ? "of unknown version" : strEngineVersion) + ")\n";
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), Utf8ToWide(strLine)) ? CLI_EXIT_CLEAN : CLI_EXIT_OUTPUT;
  }

  // Relative paths are the caller's: resolve them before the engine's start moves the working
  // folder. A folder that is not there is the sweep's to report (target_missing), not a reason to
  // sweep none of the others.
  std::vector<std::wstring> vecFolders;
  for (const std::wstring& strFolder : options.vecFolders) vecFolders.push_back(FullPath(strFolder));
  std::vector<std::wstring> vecFeeds;
  for (const std::wstring& strFeed : options.vecFeeds) vecFeeds.push_back(FullPath(strFeed));
  std::wstring strConfig =
      options.strConfigPath.empty() ? strExeDir + L"\\config.ini" : FullPath(options.strConfigPath);
  if (vecFeeds.empty() && GetFileAttributesW(strConfig.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteError(L"no settings file " + strConfig);
    return CLI_EXIT_ERROR;
  }
  // --feed: the run's own settings, beside the program (its load log lands there, as usual) or, where
  // that cannot be written, in the temporary folder; removed at the end.
  CFeedSettingsFile feedSettings;
  const std::wstring strSettingsFile = strConfig;
  if (!vecFeeds.empty()) {
    std::wstring strWhy;
    if (!feedSettings.Write(strConfig, vecFeeds, strExeDir, &strWhy)) {
      WriteError(L"cannot sweep with the feeds given: " + strWhy);
      return CLI_EXIT_ERROR;
    }
    strConfig = feedSettings.Path();
  }

  // The results file is checked before anything is written: it must not be what the sweep needs.
  COutputFile output;
  std::wstring strOutputFull;
  if (options.strOutputPath.empty()) {
    output.Attach(GetStdHandle(STD_OUTPUT_HANDLE));
  } else {
    strOutputFull = ResolveOutputPath(options.strOutputPath);
    std::wstring strWhy =
        strOutputFull.empty()
            ? L"it is not a file name"
            : WhyNotAnOutput(strOutputFull, strConfig,
                             vecFeeds.empty() ? FeedPathsOfSettings(strConfig) : vecFeeds, strExeDir);
    // With --feed the settings file and its feeds are not this run's, but the next run's.
    if (strWhy.empty() && strSettingsFile != strConfig)
      strWhy =
          WhyNotAnOutput(strOutputFull, strSettingsFile, FeedPathsOfSettings(strSettingsFile), strExeDir);
    DWORD dwError = 0;
    if (strWhy.empty() && !output.CreateReplacing(ToSystemPath(strOutputFull), &dwError))
      strWhy = SystemErrorText(dwError);
    if (!strWhy.empty()) {
      WriteError(L"cannot write the results to " + options.strOutputPath + L": " + strWhy);
      return CLI_EXIT_ERROR;
    }
  }

  CConsoleSweep sweep(options, &output, strOutputFull.empty() ? L"standard output" : strOutputFull);
  if (!LoadEngine(strExeDir))
    return sweep.Fail(L"the engine could not be loaded: " + strExeDir + L"\\ZQNIOC.so");
  // Standard output carries the results; the engine's per-report lines would only clutter it.
  SetDiagnosticWriter(nullptr);
  if (sweep.m_records.WantsFacts()) EnableDetectionFacts();

  CNotifyQueue queue;
  queue.SetLazyWake(true);
  CScanController controller(&sweep, &queue);
  SScanSettings settings;
  settings.strExeDir = strExeDir;
  settings.strConfigPath = strConfig;
  settings.vecTargets = vecFolders;
  settings.bReportSkips = true;
  // The live step as [scan] live= says, unless --no-live; its findings as records of their own.
  settings.nLive = options.bNoLive ? 0 : -1;
  settings.bLiveNotices = true;
  // The progress line names the file in hand by its full path: more use on a console than the
  // short form, and a sweep of many folders given spares a lookup for each.
  settings.bShortFormInHand = false;
  controller.SetSettings(settings);
  // Our own output, were it inside a swept folder, is not a file to check (nor "locked"): neither the
  // file being written nor the earlier results it replaces.
  if (!strOutputFull.empty()) {
    controller.ExcludeFile(strOutputFull + output.PartialSuffix());
    controller.ExcludeFile(strOutputFull);
  }

  // What the summary says of the run: the tool, the settings' edition, the targets as given, the
  // feeds the engine loaded (from its load log beside the settings).
  sweep.m_run.strEngineVersion = strEngineVersion;
  sweep.m_run.strEdition = EditionOfSettings(strConfig);
  sweep.m_run.vecTargets = options.vecFolders;
  if (sweep.m_run.vecTargets.empty()) sweep.m_run.vecTargets = FixedDriveRoots();
  std::wstring strConfigFolder, strConfigName;
  const std::wstring strLoadLog = SplitParent(strConfig, &strConfigFolder, &strConfigName)
                                      ? strConfigFolder + L"\\ioc-load.log"
                                      : std::wstring();
  if (!strConfigFolder.empty() && strConfigFolder.back() == L'\\') strConfigFolder.pop_back();

  // The load log as it was before the engine starts: one it could not replace (a folder that
  // cannot be written) tells of an earlier run's feeds, not of this run's.
  WIN32_FILE_ATTRIBUTE_DATA logBefore{};
  const bool bLogBefore =
      !strLoadLog.empty() && ::GetFileAttributesExW(strLoadLog.c_str(), GetFileExInfoStandard, &logBefore);
  auto tStart = std::chrono::steady_clock::now();
  g_pController.store(&controller);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const EScanStart eStart = controller.StartScan();
  sweep.m_run.dEngineLoadSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  WIN32_FILE_ATTRIBUTE_DATA logAfter{};
  sweep.m_run.bFeedsKnown =
      !bLogBefore || !::GetFileAttributesExW(strLoadLog.c_str(), GetFileExInfoStandard, &logAfter) ||
      ::CompareFileTime(&logBefore.ftLastWriteTime, &logAfter.ftLastWriteTime) != 0 ||
      logBefore.nFileSizeLow != logAfter.nFileSizeLow || logBefore.nFileSizeHigh != logAfter.nFileSizeHigh;
  if (sweep.m_run.bFeedsKnown) sweep.m_run.vecFeeds = FeedsOfLoadLog(strLoadLog);
  sweep.m_run.bDemoOnly = FeedsAreDemoOnly(sweep.m_run.vecFeeds);
  if (eStart == SCAN_START_ENGINE_FAILED) {
    g_pController.store(nullptr);
    // No feed at all: the release as it comes, or a feed folder left empty.
    if (sweep.m_nInitError == IOC_E_NO_FEED && vecFeeds.empty() &&
        FeedPathsOfSettings(strConfig) == std::vector<std::wstring>{strConfigFolder + L"\\ioc"})
      return sweep.Fail(CLI_TEXT_NO_FEED);
    return sweep.Fail(L"the engine could not be initialised: code " + std::to_wstring(sweep.m_nInitError) +
                      L" (" + Widen(ZQN_IOC_StatusText(sweep.m_nInitError)) + L"), settings " + strConfig);
  }
  if (sweep.m_run.bDemoOnly)
    WriteError(
        L"every indicator loaded comes from the bundled demo feed: this sweep finds the demo folder's "
        L"harmless files and nothing else (put the team's feeds in ioc\\, or give --feed)");
  // A Ctrl+C while the engine loaded its feeds was undone by the start's reset: ask again.
  if (g_bInterrupted.load()) controller.RequestStop();

  auto Seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  };
  DWORD dwLastProgress = GetTickCount();
  while (!sweep.m_bFinished) {
    bool bWorkerGone = !controller.IsSweepRunning();
    WaitForSingleObject(queue.GetEvent(), CLI_PROGRESS_MS);
    queue.Drain([&](const SScanNotice& notice) { sweep.Take(notice); });
    if (sweep.OutputFailed()) controller.RequestStop();
    // The sweeping worker always queues its end before it returns; without it, it was killed.
    if (bWorkerGone && !sweep.m_bFinished)
      ReportInternalError(L"the sweeping worker ended without finishing");
    if (GetTickCount() - dwLastProgress >= CLI_PROGRESS_MS) {
      dwLastProgress = GetTickCount();
      sweep.ShowProgress(controller.GetProgress().nScannedFiles, Seconds(), false);
    }
  }
  // The counting worker may still be finishing its walk: let it, so that the summary's count is the
  // whole count (it opens no file and runs far ahead of the sweep). After Ctrl+C it gives up at its
  // next check, and a Ctrl+C during this wait stops it too.
  if (g_bInterrupted.load()) controller.RequestStop();
  controller.WaitForWorkers(INFINITE);
  g_pController.store(nullptr);
  queue.Drain([&](const SScanNotice& notice) { sweep.Take(notice); });
  sweep.FlushOutput();
  sweep.ShowProgress(0, 0, true);

  const bool bInterrupted = g_bInterrupted.load() != 0;
  const SScanProgress progress = controller.GetProgress();
  SCliSummary summary = sweep.MakeSummary(progress, GetLostDetectionCount(), Seconds(), bInterrupted);
  // Unfinished is not clean: a stop with nothing found so far has a code of its own; with findings it
  // stays "found" and the summary says it was interrupted. No target that could be swept is no sweep.
  int nExitCode = CLI_EXIT_CLEAN;
  const ULONG nLiveFound =
      progress.live.nConnectionsFound + progress.live.nHostsFound + progress.live.nDnsFound;
  if (summary.nDetections > 0 || summary.nDetectionsLost > 0 || nLiveFound > 0) {
    nExitCode = CLI_EXIT_FOUND;
  } else if (bInterrupted) {
    nExitCode = CLI_EXIT_INTERRUPTED;
  } else if (progress.nTargetsSwept == 0) {
    nExitCode = CLI_EXIT_ERROR;
    summary.strError =
        vecFolders.empty() ? L"no fixed drive could be swept" : L"no folder given could be swept";
  }
  summary.nExitCode = nExitCode;
  sweep.WriteRecord(sweep.m_records.Summary(summary), true);
  std::wstring strSummary = FormatSummaryLine(summary);
  if (sweep.OutputFailed()) {
    strSummary += L", output failed";
    sweep.ReportOutputFailure();
    nExitCode = CLI_EXIT_OUTPUT;
  }
  if (!summary.strError.empty()) WriteError(summary.strError);
  WriteError(strSummary);
  return nExitCode == CLI_EXIT_OUTPUT ? nExitCode : sweep.Close(nExitCode);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  InstallCrashGuard(L"AptSweepCli", CRASH_TO_STDERR);
  std::vector<std::wstring> vecArgs;
  for (int i = 1; i < argc; ++i) vecArgs.emplace_back(argv[i]);
  return RunCli(vecArgs);
}
