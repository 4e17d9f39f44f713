#include "scan/scan_skips.h"

namespace {

constexpr SSkipReason kReasons[] = {
    {SCAN_FILE_CHECKED, "checked", SKIP_SCOPE_TAKEN_FILE, nullptr},
    {SCAN_SKIP_LOCKED, "locked", SKIP_SCOPE_TAKEN_FILE, L"被占用"},
    {SCAN_SKIP_ACCESS_DENIED, "access_denied", SKIP_SCOPE_TAKEN_FILE, L"无权访问"},
    {SCAN_SKIP_VANISHED, "vanished", SKIP_SCOPE_TAKEN_FILE, L"已消失"},
    {SCAN_SKIP_OPEN_FAILED, "open_failed", SKIP_SCOPE_TAKEN_FILE, L"无法打开"},
    {SCAN_SKIP_TOO_LARGE, "too_large", SKIP_SCOPE_TAKEN_FILE, L"超过 100 MB"},
    {SCAN_SKIP_SIZE_UNKNOWN, "size_unknown", SKIP_SCOPE_TAKEN_FILE, L"大小未知"},
    {SCAN_SKIP_SHORT_READ, "short_read", SKIP_SCOPE_TAKEN_FILE, L"未能读完"},
    {SCAN_SKIP_NO_MEMORY, "no_memory", SKIP_SCOPE_TAKEN_FILE, L"内存不足"},
    {SCAN_SKIP_PATH_TOO_LONG, "path_too_long", SKIP_SCOPE_ENTRY, L"路径过长"},
    {SCAN_SKIP_FOLDER_UNREADABLE, "folder_unreadable", SKIP_SCOPE_FOLDER, L"无法读取"},
    {SCAN_SKIP_LOOP, "loop", SKIP_SCOPE_FOLDER, L"循环链接"},
    {SCAN_SKIP_STOPPED, "stopped", SKIP_SCOPE_TAKEN_FILE, L"已停止"},
    {SCAN_SKIP_FOLDER_TOO_LONG, "path_too_long", SKIP_SCOPE_FOLDER, L"路径过长"},
    {SCAN_SKIP_FOLDER_VANISHED, "vanished", SKIP_SCOPE_FOLDER, L"已消失"},
    {SCAN_SKIP_TARGET_MISSING, "target_missing", SKIP_SCOPE_FOLDER, L"目标不存在"},
    {SCAN_SKIP_TARGET_UNREADABLE, "target_unreadable", SKIP_SCOPE_FOLDER, L"目标无法读取"},
};
static_assert(sizeof(kReasons) / sizeof(kReasons[0]) == SCAN_SKIP_REASON_COUNT, "a row for every reason");

constexpr bool RowsInReasonOrder() {
  for (LONG n = 0; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (kReasons[n].nReason != n) return false;
  return true;
}
static_assert(RowsInReasonOrder(), "row n is reason n");

}  // namespace

const SSkipReason* FindSkipReason(LONG nReason) {
  if (nReason < 0 || nReason >= SCAN_SKIP_REASON_COUNT) return nullptr;
  return &kReasons[nReason];
}

const char* ScanSkipReasonName(LONG nReason) {
  const SSkipReason* pReason = FindSkipReason(nReason);
  return pReason ? pReason->pszName : "unknown";
}

bool IsFolderSkipReason(LONG nReason) {
  const SSkipReason* pReason = FindSkipReason(nReason);
  return pReason && pReason->eScope == SKIP_SCOPE_FOLDER;
}
