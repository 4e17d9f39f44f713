#include "sweep_scope.h"

namespace {

// Reasons found on a file that the walk had taken (counted in m_nScannedFiles): the file was
// met, but its contents never reached the engine.
bool IsTakenFileReason(LONG nReason) {
  switch (nReason) {
    case SCAN_SKIP_LOCKED:
    case SCAN_SKIP_ACCESS_DENIED:
    case SCAN_SKIP_VANISHED:
    case SCAN_SKIP_OPEN_FAILED:
    case SCAN_SKIP_TOO_LARGE:
    case SCAN_SKIP_SIZE_UNKNOWN:
    case SCAN_SKIP_SHORT_READ:
    case SCAN_SKIP_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

const wchar_t* ReasonLabel(LONG nReason) {
  switch (nReason) {
    case SCAN_SKIP_LOCKED: return L"被占用";
    case SCAN_SKIP_ACCESS_DENIED: return L"无权访问";
    case SCAN_SKIP_VANISHED: return L"已消失";
    case SCAN_SKIP_OPEN_FAILED: return L"无法打开";
    case SCAN_SKIP_TOO_LARGE: return L"超过 100 MB";
    case SCAN_SKIP_SIZE_UNKNOWN: return L"大小未知";
    case SCAN_SKIP_SHORT_READ: return L"未能读完";
    case SCAN_SKIP_NO_MEMORY: return L"内存不足";
    case SCAN_SKIP_PATH_TOO_LONG: return L"路径过长";
    default: return nullptr;
  }
}

}  // namespace

std::wstring FormatScanFolderText(const std::wstring& strFolder) {
  return L"扫描文件夹 " + strFolder + L" ›";
}

std::wstring FormatCount(ULONG nValue) {
  std::wstring strDigits = std::to_wstring(nValue);
  std::wstring strOut;
  for (size_t i = 0; i < strDigits.size(); ++i) {
    if (i > 0 && (strDigits.size() - i) % 3 == 0) strOut += L',';
    strOut += strDigits[i];
  }
  return strOut;
}

void CSweepCoverage::Reset() { *this = CSweepCoverage(); }

void CSweepCoverage::AddSkip(LONG nReason) {
  // A reason added to the sweep after this window was written is still counted, as "other".
  if (nReason == SCAN_SKIP_FOLDER_UNREADABLE || ReasonLabel(nReason)) ++m_anSkips[nReason];
  else ++m_nUnknown;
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
  for (LONG n = 0; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (IsTakenFileReason(n)) nUnread += m_anSkips[n];
  return m_nTaken > nUnread ? m_nTaken - nUnread : 0;
}

ULONG CSweepCoverage::GetNotChecked() const {
  ULONG nCount = m_nUnknown;
  for (LONG n = 0; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (n != SCAN_SKIP_FOLDER_UNREADABLE) nCount += m_anSkips[n];
  return nCount;
}

std::wstring CSweepCoverage::FormatLine() const {
  std::wstring strLine = L"已检查 " + FormatCount(GetChecked()) + L" 个文件";
  if (const ULONG nNot = GetNotChecked()) {
    std::wstring strReasons;
    for (LONG n = 0; n < SCAN_SKIP_REASON_COUNT; ++n) {
      const wchar_t* pszLabel = ReasonLabel(n);
      if (!pszLabel || !m_anSkips[n]) continue;
      if (!strReasons.empty()) strReasons += L"、";
      strReasons += std::wstring(pszLabel) + L" " + FormatCount(m_anSkips[n]);
    }
    if (m_nUnknown) strReasons += (strReasons.empty() ? L"" : L"、") + std::wstring(L"其他 ") + FormatCount(m_nUnknown);
    strLine += L"，" + FormatCount(nNot) + L" 个未能检查（" + strReasons + L"）";
  }
  if (const ULONG nFolders = GetUnreadableFolders()) strLine += L"，" + FormatCount(nFolders) + L" 个文件夹无法读取";
  if (m_bStopped) strLine += L"；扫描已停止，其余文件未检查";
  return strLine;
}
