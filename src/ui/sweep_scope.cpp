#include "sweep_scope.h"

namespace {

// Reasons found on a file that the walk had taken (counted in m_nScannedFiles): the file was
// met, but its contents never reached the engine.
bool IsTakenFileReason(LONG nReason) {
  const SSkipReason* pReason = FindSkipReason(nReason);
  return nReason != SCAN_FILE_CHECKED && pReason && pReason->eScope == SKIP_SCOPE_TAKEN_FILE;
}

const wchar_t* ReasonLabel(LONG nReason) {
  const SSkipReason* pReason = FindSkipReason(nReason);
  return pReason ? pReason->pszLabel : nullptr;
}

// "被占用 1、超过 100 MB 1" for the reasons of one kind (folders or not), "其他 n" last.
std::wstring ReasonList(const std::array<ULONG, SCAN_SKIP_REASON_COUNT>& anSkips, bool bFolders,
                        ULONG nOther) {
  std::wstring strList;
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n) {
    if (!anSkips[n] || IsFolderSkipReason(n) != bFolders) continue;
    if (!strList.empty()) strList += L"、";
    strList += std::wstring(ReasonLabel(n)) + L" " + FormatCount(anSkips[n]);
  }
  if (nOther) strList += (strList.empty() ? L"其他 " : L"、其他 ") + FormatCount(nOther);
  return strList;
}

}  // namespace

std::wstring FormatScanFolderText(const std::wstring& strFolder) {
  return L"扫描文件夹 " + strFolder + L" ›";
}

std::wstring FormatCount(ULONG nValue) {
  std::wstring strDigits = std::to_wstring(nValue);
  std::wstring strOut;
  for (size_t i = 0; i < strDigits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 40320 that is at index 2.
    // The i > 0 test keeps 320 from getting a leading comma.
    if (i > 0 && (strDigits.size() - i) % 3 == 0) strOut += L',';
    strOut += strDigits[i];
  }
  return strOut;
}

void CSweepCoverage::Reset() { *this = CSweepCoverage(); }

std::wstring CSweepCoverage::LiveParts() const {
  if (!m_live.bAsked) return std::wstring();
  static const wchar_t* const kNoteLabels[LIVE_NOTE_COUNT] = {L"", L"64 位", L"无权访问", L"已退出",
                                                              L"无法列出"};
  std::wstring strParts;
  ULONG nProcesses = 0;
  std::wstring strNotes;
  for (LONG n = 1; n < LIVE_NOTE_COUNT; ++n) {
    if (!m_live.anModulesNotListed[n]) continue;
    nProcesses += m_live.anModulesNotListed[n];
    strNotes += (strNotes.empty() ? L"" : L"、") + std::wstring(kNoteLabels[n]) + L" " +
                FormatCount(m_live.anModulesNotListed[n]);
  }
  if (nProcesses) strParts += L"，" + FormatCount(nProcesses) + L" 个进程的模块未检查（" + strNotes + L"）";
  if (m_live.bEndpointsListed) {
    strParts += L"，" + FormatCount(m_live.nEndpoints) + L" 个网络连接";
    if (m_live.nEndpointsIpv6) strParts += L"（" + FormatCount(m_live.nEndpointsIpv6) + L" 个 IPv6 未检查）";
  }
  if (m_live.nHostsEntries >= 0)
    strParts += L"，" + FormatCount(static_cast<ULONG>(m_live.nHostsEntries)) + L" 条 hosts 记录";
  if (m_live.nDnsNames >= 0)
    strParts += L"，" + FormatCount(static_cast<ULONG>(m_live.nDnsNames)) + L" 个 DNS 缓存域名";
  return strParts;
}

void CSweepCoverage::Take(const SScanProgress& progress) {
  Reset();
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n) AddSkip(n, progress.anSkips[n]);
  // The live step's files count as files checked (or not, with their reasons among the others').
  Finish(progress.nScannedFiles + progress.live.nFiles, progress.bStopped);
  TakeLive(progress.live);
}

void CSweepCoverage::AddSkip(LONG nReason, ULONG nCount) {
  // A reason added to the sweep after this window was written is still counted, as "other".
  if (ReasonLabel(nReason))
    m_anSkips[nReason] += nCount;
  else if (IsFolderSkipReason(nReason))
    m_nOtherFolders += nCount;
  else
    m_nOtherFiles += nCount;
}

void CSweepCoverage::Finish(ULONG nTaken, bool bStopped) {
  m_nTaken = nTaken;
  m_bStopped = bStopped;
}

ULONG CSweepCoverage::GetSkips(LONG nReason) const {
  return nReason >= 0 && nReason < SCAN_SKIP_REASON_COUNT ? m_anSkips[nReason] : 0;
}

ULONG CSweepCoverage::GetChecked() const {
  ULONG nUnread = 0;
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (IsTakenFileReason(n)) nUnread += m_anSkips[n];
  // With 40,320 files taken, one locked and one too large, the result is 40,318. The comparison
  // keeps the unsigned subtraction from wrapping.
  return m_nTaken > nUnread ? m_nTaken - nUnread : 0;
}

// Not the complement of GetChecked: paths that are too long count here but are not subtracted
// there. 100 taken, 1 locked and 2 too long give 99 checked and 3 not checked.
ULONG CSweepCoverage::GetNotChecked() const {
  ULONG nCount = m_nOtherFiles;
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (!IsFolderSkipReason(n)) nCount += m_anSkips[n];
  return nCount;
}

ULONG CSweepCoverage::GetFoldersLeft() const {
  ULONG nCount = m_nOtherFolders;
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (IsFolderSkipReason(n)) nCount += m_anSkips[n];
  return nCount;
}

std::wstring CSweepCoverage::FormatLine() const {
  std::wstring strLine = L"已检查 " + FormatCount(GetChecked()) + L" 个文件";
  if (const ULONG nNot = GetNotChecked())
    strLine +=
        L"，" + FormatCount(nNot) + L" 个未能检查（" + ReasonList(m_anSkips, false, m_nOtherFiles) + L"）";
  if (const ULONG nFolders = GetFoldersLeft())
    strLine += L"，" + FormatCount(nFolders) + L" 个文件夹未进入（" +
               ReasonList(m_anSkips, true, m_nOtherFolders) + L"）";
  strLine += LiveParts();
  if (m_bStopped) strLine += L"；扫描已停止，其余文件未检查";
  return strLine;
}
