// Export: where the log and the copies go (drive roots, network folders, network files, paths of
// no known form), the log's bytes, the export window's outcomes - no folder, a log that cannot
// be created, copies with one that fails, a copy replaced, Explorer with the log selected - the
// copies of detected files beside innocent twins that their plain paths would name, links planted
// in the export folder, detected files inside the export folder, and names that differ only in case.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/main_dlg_testing.h"
#include "unix_side.h"
#include "../common/twin_files.h"
#include "../scan/sweep_fixture.h"
#include "engine/detection.h"
#include "export_dlg.h"
#include "export_log.h"

using namespace sweeptest;

namespace {

// The export window with its system parts answered: message boxes and Explorer recorded, the
// folder browser never opened.
class CQuietExportDlg : public CExportLogDlg {
 public:
  int ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType) override {
    m_vecBoxes.push_back(std::wstring(pszCaption) + L"|" + pszText + L"|" + std::to_wstring(uType));
    return IDOK;
  }
  bool PickFolder(std::wstring* pstrFolder) override {
    *pstrFolder = m_strPick;
    return !m_strPick.empty();
  }
  void ShowInExplorer(const std::wstring& strLogPath) override { m_vecExplorer.push_back(strLogPath); }
  std::vector<std::wstring> m_vecBoxes;
  std::vector<std::wstring> m_vecExplorer;
  std::wstring m_strPick;
};

bool Exists(const std::wstring& strPath) {
  return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The folders of strPath from strFrom down, made one by one here (not by the code under test).
void MakeFolders(const std::wstring& strFrom, const std::wstring& strPath) {
  for (size_t nAt = strPath.find(L'\\', strFrom.size() + 1); nAt != std::wstring::npos;
       nAt = strPath.find(L'\\', nAt + 1))
    CreateDirectoryW(strPath.substr(0, nAt).c_str(), nullptr);
  CreateDirectoryW(strPath.c_str(), nullptr);
}

std::wstring FolderOf(const std::wstring& strPath) { return strPath.substr(0, strPath.rfind(L'\\')); }

// The skin package comes with the main window object.
struct CSkinFixture {
  CQuietMainDlg main;
};

}  // namespace

TEST(ExportPaths, LogAndCopies) {
  struct {
    const wchar_t* pszFolder;
    const wchar_t* pszFile;
    const wchar_t* pszLog;
    const wchar_t* pszCopy;
  } cases[] = {
      // Folders: plain, a drive's root (no second backslash), a network share (two backslashes kept).
      {L"D:\\out", L"E:\\Tools\\a.exe", L"D:\\out\\ExportDanger.log",
       L"D:\\out\\APTExportFile\\E\\Tools\\a.exe"},
      {L"D:\\", L"E:\\Tools\\a.exe", L"D:\\ExportDanger.log", L"D:\\APTExportFile\\E\\Tools\\a.exe"},
      {L"\\\\srv\\share\\out", L"C:\\x】y.exe", L"\\\\srv\\share\\out\\ExportDanger.log",
       L"\\\\srv\\share\\out\\APTExportFile\\C\\x】y.exe"},
      // A detected file on a network share keeps the server's whole name, under "UNC".
      {L"D:\\out", L"\\\\server\\share\\dir\\a.exe", L"D:\\out\\ExportDanger.log",
       L"D:\\out\\APTExportFile\\UNC\\server\\share\\dir\\a.exe"},
      // Neither a drive path nor a network path: no place for a copy.
      {L"D:\\out", L"relative\\a.exe", L"D:\\out\\ExportDanger.log", L""},
      {L"D:\\out", L"\\\\?\\C:\\a.exe", L"D:\\out\\ExportDanger.log", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(std::wstring(c.pszFolder) + L" | " + c.pszFile));
    EXPECT_EQ(c.pszLog, JoinExportPath(c.pszFolder, EXPORT_LOG_NAME));
    EXPECT_EQ(c.pszCopy, ExportCopyPath(c.pszFolder, c.pszFile));
  }
}

// The log: one line a text, CR LF, no header or mark; a character the code page lacks becomes the
// default character, never a look-alike that would name another file.
TEST(ExportLog, Bytes) {
  EXPECT_EQ("", FormatExportLog({}));
  EXPECT_EQ("a\r\n\r\nC:\\b.exe\r\n", FormatExportLog({L"a", L"", L"C:\\b.exe"}));
  const std::string strLine = FormatExportLog({L"C:\\ｓｖｃｈｏｓｔ.exe"});
  EXPECT_EQ(std::string::npos, strLine.find("svchost")) << strLine;
  EXPECT_EQ(strLine.size(), std::string("C:\\???????.exe\r\n").size()) << strLine;
}

TEST(ExportDialog, Outcomes) {
  CSkinFixture skin;
  CTempFolder tmp(L"export");
  const std::wstring strOut = tmp / L"out", strSrc = tmp / L"src";
  CreateDirectoryW(strOut.c_str(), nullptr);
  CreateDirectoryW(strSrc.c_str(), nullptr);
  const std::wstring strA = strSrc + L"\\a.exe", strB = strSrc + L"\\x】y.bin",
                     strGone = strSrc + L"\\gone.bin";
  WriteFile(strA, "file a");
  WriteFile(strB, "file b");
  const std::vector<std::wstring> vecTexts = {FormatDetectionText(strA, L"T1"), L"not a detection text",
                                              FormatDetectionText(strB, L"T2"),
                                              FormatDetectionText(strGone, L"T3")};
  const std::wstring strLog = strOut + L"\\ExportDanger.log";
  const auto CopyOf = [&](const std::wstring& strFile) { return ExportCopyPath(strOut, strFile); };

  // Export before a folder was chosen, then a folder that has vanished: the note, the window stays.
  CQuietExportDlg dlg;
  for (const auto& strText : vecTexts) dlg.AddText(strText);
  ASSERT_NE(nullptr, dlg.Create(nullptr, FALSE));
  SendClick(dlg, IDC_EXPORT_RUN);
  dlg.m_strPick = tmp / L"vanished";
  SendClick(dlg, IDC_EXPORT_BROWSE);
  EXPECT_EQ(WideToUtf8(tmp / L"vanished"), dlg.GetItemAttribute(IDC_EXPORT_FOLDER, "caption"));
  SendClick(dlg, IDC_EXPORT_RUN2);
  EXPECT_EQ((std::vector<std::wstring>{L"提示|请选择导出的位置|64", L"提示|请选择导出的位置|64"}),
            dlg.m_vecBoxes);
  ASSERT_TRUE(dlg.IsWindow());

  // The log held open without sharing by another program: the error, nothing copied, still open.
  dlg.m_strPick = strOut;
  SendClick(dlg, IDC_EXPORT_FOLDER);
  dlg.m_strPick.clear();
  SendClick(dlg, IDC_EXPORT_BROWSE2);  // a cancelled browse keeps the folder
  EXPECT_EQ(strOut, dlg.GetExportFolder());
  dlg.SetItemCheck(IDC_EXPORT_COPIES, TRUE);
  WriteFile(strLog, "an earlier log");
  {
    CScopedHandle held(CreateFileW(strLog.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    dlg.m_vecBoxes.clear();
    SendClick(dlg, IDC_EXPORT_RUN);
  }
  EXPECT_EQ(std::vector<std::wstring>{L"错误|错误，创建日志文件失败|16"}, dlg.m_vecBoxes);
  EXPECT_FALSE(Exists(strOut + L"\\APTExportFile"));
  EXPECT_TRUE(dlg.m_vecExplorer.empty());
  ASSERT_TRUE(dlg.IsWindow());

  // With copies: an earlier copy is replaced, the vanished file is counted on the second line.
  MakeFolders(strOut, FolderOf(CopyOf(strA)));
  WriteFile(CopyOf(strA), "an earlier copy");
  dlg.m_vecBoxes.clear();
  SendClick(dlg, IDC_EXPORT_RUN);
  EXPECT_EQ(std::vector<std::wstring>{L"成功|导出日志成功\n有 1 个文件未能复制|64"}, dlg.m_vecBoxes);
  EXPECT_EQ(std::vector<std::wstring>{strLog}, dlg.m_vecExplorer);
  EXPECT_FALSE(dlg.IsWindow()) << "the window ends after an export";
  EXPECT_EQ(FormatExportLog(vecTexts), ReadText(strLog));
  EXPECT_EQ("file a", ReadText(CopyOf(strA)));
  EXPECT_EQ("file b", ReadText(CopyOf(strB)));
  EXPECT_FALSE(Exists(CopyOf(strGone)));

  // Without copies, into another folder: only the log, no copy folder; every copy made: one line.
  const std::wstring strOut2 = tmp / L"out2";
  CreateDirectoryW(strOut2.c_str(), nullptr);
  CQuietExportDlg dlg2;
  dlg2.AddText(vecTexts[0]);
  ASSERT_NE(nullptr, dlg2.Create(nullptr, FALSE));
  dlg2.SetExportFolder(strOut2);
  SendClick(dlg2, IDC_EXPORT_RUN);
  EXPECT_EQ(std::vector<std::wstring>{L"成功|导出日志成功|64"}, dlg2.m_vecBoxes);
  EXPECT_EQ(FormatExportLog({vecTexts[0]}), ReadText(strOut2 + L"\\ExportDanger.log"));
  EXPECT_FALSE(Exists(strOut2 + L"\\APTExportFile"));

  // 7001 closes; Enter and Escape (items 1 and 2) do not.
  CQuietExportDlg dlg3;
  ASSERT_NE(nullptr, dlg3.Create(nullptr, FALSE));
  SendClick(dlg3, BKITEM_OK);
  SendClick(dlg3, BKITEM_CANCEL);
  EXPECT_TRUE(dlg3.IsWindow());
  SendClick(dlg3, IDC_EXPORT_CLOSE);
  EXPECT_FALSE(dlg3.IsWindow());
  EXPECT_TRUE(dlg3.m_vecBoxes.empty());
}

// Each detected file is copied from itself, with its own bytes, under its own name ("report.pdf."
// and "report.pdf" are two names, "cfg." its own folder); no twin is read or copied; the log
// holds the plain detection texts.
TEST(ExportCopies, ExactFilesBesideTheirTwins) {
  CTempFolder tmp(L"export-twins");
  twins::CTwinFolder fixture(tmp / L"tree");
  ASSERT_TRUE(fixture.Made());
  const std::wstring strOut = tmp / L"out";
  ASSERT_TRUE(CreateDirectoryW(strOut.c_str(), nullptr));
  std::vector<std::wstring> vecTexts;
  for (const std::wstring& strPath : fixture.DetectedPaths())
    vecTexts.push_back(FormatDetectionText(strPath, L"T"));
  // Twice: the second export replaces each copy with the same bytes, still apart from its twin's.
  for (int nRun = 0; nRun < 2; ++nRun) {
    SCOPED_TRACE(nRun);
    const SExportOutcome outcome = WriteExport(strOut, vecTexts, true);
    EXPECT_EQ(EXPORT_DONE, outcome.eResult);
    EXPECT_EQ(0, outcome.nCopiesFailed);
    EXPECT_EQ(FormatExportLog(vecTexts), ReadText(outcome.strLogPath));
    for (const twins::STwinFile& file : twins::Files()) {
      SCOPED_TRACE(Narrow(file.strName));
      EXPECT_EQ(file.bDetected ? file.strBytes : "<missing>",
                twins::ReadExact(ExportCopyPath(strOut, fixture.Path(file))));
      EXPECT_EQ(file.strBytes, twins::ReadExact(fixture.Path(file))) << "the original changed";
    }
  }
  const std::wstring strCopies = ExportCopyPath(strOut, fixture.Folder() + L"\\x");
  const std::wstring strCopyFolder = strCopies.substr(0, strCopies.size() - 2);
  EXPECT_EQ((std::vector<std::wstring>{L"aux.exe", L"cfg.", L"nul.txt", L"report.pdf.", L"tool.exe "}),
            twins::ListExact(strCopyFolder));
  EXPECT_EQ(std::vector<std::wstring>{L"app.ini"}, twins::ListExact(strCopyFolder + L"\\cfg."));
  twins::RemoveExact(strOut);
}

// A link planted where the export writes: at the log, at the copy tree's top, at a folder on the
// way to a copy, at a copy's own place. The export writes through none of them: what they point at
// keeps its bytes (or stays absent, or empty), a link met on the way to a copy costs that copy
// (counted), and the log is the log. A link the system does not show (a Unix link to a file, under
// Wine) is replaced like the file it passes for, never written through.
TEST(ExportLinks, NothingWrittenThroughALink) {
  enum ELinkAt { LINK_LOG, LINK_LOG_NEW_FILE, LINK_TREE_TOP, LINK_COPY_FOLDER, LINK_COPY };
  struct {
    const char* pszCase;
    ELinkAt eAt;
    const wchar_t* pszTarget;  // under the case's victim folder
    bool bFolder;
    int nFailedIfShown;  // copies not made when the system shows the link as one
  } cases[] = {
      {"the log, to a file", LINK_LOG, L"victim.txt", false, 0},
      {"the log, to a file not there yet", LINK_LOG, L"planted.dll", false, 0},
      // Where the new log would first be made: another name is taken.
      {"the log's new file, to a file", LINK_LOG_NEW_FILE, L"victim.txt", false, 0},
      {"APTExportFile, to a folder", LINK_TREE_TOP, L"dir", true, 1},
      {"the copy's folder, to a folder", LINK_COPY_FOLDER, L"dir", true, 1},
      {"the copy's place, to a file", LINK_COPY, L"victim.txt", false, 1},
  };
  CTempFolder tmp(L"export-links");
  int nCase = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    const std::wstring strBase = tmp / std::to_wstring(nCase++);
    const std::wstring strOut = strBase + L"\\out", strVictim = strBase + L"\\victim";
    const std::wstring strImplant = strBase + L"\\src\\implant.exe";
    MakeFolders(tmp.Path(), strOut);
    MakeFolders(tmp.Path(), strVictim + L"\\dir");
    MakeFolders(tmp.Path(), FolderOf(strImplant));
    WriteFile(strVictim + L"\\victim.txt", "victim");
    WriteFile(strImplant, "MZ implant");
    const std::vector<std::wstring> vecTexts = {FormatDetectionText(strImplant, L"T")};
    const std::wstring strCopy = ExportCopyPath(strOut, strImplant);
    std::wstring strLink;
    switch (c.eAt) {
      case LINK_LOG: strLink = strOut + L"\\ExportDanger.log"; break;
      case LINK_LOG_NEW_FILE:
        strLink = strOut + L"\\ExportDanger.log." + std::to_wstring(GetCurrentProcessId()) + L"-0.part";
        break;
      case LINK_TREE_TOP: strLink = strOut + L"\\APTExportFile"; break;
      case LINK_COPY_FOLDER:
        strLink = FolderOf(strCopy);
        MakeFolders(strOut, FolderOf(strLink));
        break;
      case LINK_COPY:
        strLink = strCopy;
        MakeFolders(strOut, FolderOf(strLink));
        break;
    }
    ASSERT_TRUE(unixside::MakeLink(strLink, strVictim + L"\\" + c.pszTarget, c.bFolder, tmp.Path()))
        << "no way to make a link here";
    const DWORD dwLink = GetFileAttributesW(strLink.c_str());
    const bool bShown = dwLink != INVALID_FILE_ATTRIBUTES && (dwLink & FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_EQ(c.bFolder, bShown)
        << "Wine shows links to folders as reparse points, links to files as the file";

    const SExportOutcome outcome = WriteExport(strOut, vecTexts, true);
    EXPECT_EQ(EXPORT_DONE, outcome.eResult);
    EXPECT_EQ(bShown ? c.nFailedIfShown : 0, outcome.nCopiesFailed);
    EXPECT_EQ("victim", ReadText(strVictim + L"\\victim.txt"));
    EXPECT_FALSE(Exists(strVictim + L"\\planted.dll"));
    EXPECT_TRUE(twins::ListExact(strVictim + L"\\dir").empty());
    EXPECT_EQ(FormatExportLog(vecTexts), ReadText(strOut + L"\\ExportDanger.log"));
    if (outcome.nCopiesFailed == 0) {
      EXPECT_EQ("MZ implant", ReadText(strCopy));
    }
    std::vector<std::wstring> vecLeft = {L"APTExportFile", L"ExportDanger.log"};
    if (c.eAt == LINK_LOG_NEW_FILE) vecLeft.push_back(strLink.substr(strOut.size() + 1));
    EXPECT_EQ(vecLeft, twins::ListExact(strOut)) << "a file of the export's own left behind";
    EXPECT_TRUE(unixside::RemoveTree(strBase, tmp.Path()));
  }
}

// Detected files inside the export folder: the log of an earlier run that is itself a detection,
// and an earlier run's copy that a sweep of the folder found (the copy of another detected file
// lands on it). Each is copied with its own bytes before anything replaces it.
TEST(ExportCopies, DetectedFilesInsideTheExportFolder) {
  CTempFolder tmp(L"export-inside");
  const std::wstring strOut = tmp / L"out", strSrc = tmp / L"src";
  CreateDirectoryW(strOut.c_str(), nullptr);
  CreateDirectoryW(strSrc.c_str(), nullptr);
  const std::wstring strA = strSrc + L"\\a.exe", strLog = strOut + L"\\ExportDanger.log";
  const std::wstring strEarlierCopy = ExportCopyPath(strOut, strA);
  WriteFile(strA, "a, now");
  WriteFile(strLog, "detected, named like the log");
  MakeFolders(strOut, FolderOf(strEarlierCopy));
  WriteFile(strEarlierCopy, "a, as an earlier run copied it");
  const std::vector<std::wstring> vecTexts = {FormatDetectionText(strA, L"T"),
                                              FormatDetectionText(strLog, L"T"),
                                              FormatDetectionText(strEarlierCopy, L"T")};

  const SExportOutcome outcome = WriteExport(strOut, vecTexts, true);
  EXPECT_EQ(EXPORT_DONE, outcome.eResult);
  EXPECT_EQ(0, outcome.nCopiesFailed);
  EXPECT_EQ(FormatExportLog(vecTexts), ReadText(strLog));
  EXPECT_EQ("detected, named like the log", ReadText(ExportCopyPath(strOut, strLog)));
  EXPECT_EQ("a, now", ReadText(strEarlierCopy));
  EXPECT_EQ("a, as an earlier run copied it", ReadText(ExportCopyPath(strOut, strEarlierCopy)));
}

// A read-only detected file: its copy is a plain file (the source keeps its mark), so that the next
// export can put its copy in that place.
TEST(ExportCopies, ReadOnlyFileExportedTwice) {
  CTempFolder tmp(L"export-ro");
  const std::wstring strOut = tmp / L"out", strSrc = tmp / L"src";
  CreateDirectoryW(strOut.c_str(), nullptr);
  CreateDirectoryW(strSrc.c_str(), nullptr);
  const std::wstring strFile = strSrc + L"\\ro.exe";
  WriteFile(strFile, "read-only implant");
  ASSERT_TRUE(SetFileAttributesW(strFile.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::vector<std::wstring> vecTexts = {FormatDetectionText(strFile, L"T")};
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    const SExportOutcome outcome = WriteExport(strOut, vecTexts, true);
    EXPECT_EQ(EXPORT_DONE, outcome.eResult);
    EXPECT_EQ(0, outcome.nCopiesFailed);
    const std::wstring strCopy = ExportCopyPath(strOut, strFile);
    EXPECT_EQ("read-only implant", ReadText(strCopy));
    EXPECT_EQ(0u, GetFileAttributesW(strCopy.c_str()) & FILE_ATTRIBUTE_READONLY);
  }
  EXPECT_NE(0u, GetFileAttributesW(strFile.c_str()) & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(strFile.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Names that differ only in case, as a case-sensitive folder or a share holds them: each file gets
// a copy of its own with its own bytes (the first under its name, the next with "~2"), in a folder
// named like the first of twin folders; a file named twice (two threats) is copied once. Twice,
// so that the second export replaces the same copies rather than adding more.
TEST(ExportCopies, NamesThatDifferOnlyInCase) {
  CTempFolder tmp(L"export-case");
  const std::wstring strOut = tmp / L"out", strSrc = tmp / L"src";
  CreateDirectoryW(strOut.c_str(), nullptr);
  CreateDirectoryW(strSrc.c_str(), nullptr);
  CreateDirectoryW((strSrc + L"\\Dir").c_str(), nullptr);
  WriteFile(strSrc + L"\\Evil.exe", "upper");
  WriteFile(strSrc + L"\\Dir\\x.bin", "upper folder");
  const std::string strUnixDir = unixside::Quoted(strSrc + L"\\dir");
  ASSERT_TRUE(unixside::RunShell("printf lower >" + unixside::Quoted(strSrc + L"\\evil.exe") + " && mkdir " +
                                     strUnixDir + " && printf 'lower folder' >" + strUnixDir + "/x.bin",
                                 tmp.Path()))
      << "no way to make names that differ only in case here";
  ASSERT_EQ((std::vector<std::wstring>{L"Dir", L"Evil.exe", L"dir", L"evil.exe"}), twins::ListExact(strSrc));
  ASSERT_EQ("lower", twins::ReadExact(strSrc + L"\\evil.exe"));
  ASSERT_EQ("lower folder", twins::ReadExact(strSrc + L"\\dir\\x.bin"));

  const std::vector<std::wstring> vecTexts = {FormatDetectionText(strSrc + L"\\Evil.exe", L"T1"),
                                              FormatDetectionText(strSrc + L"\\evil.exe", L"T1"),
                                              FormatDetectionText(strSrc + L"\\Evil.exe", L"T2"),
                                              FormatDetectionText(strSrc + L"\\Dir\\x.bin", L"T1"),
                                              FormatDetectionText(strSrc + L"\\dir\\x.bin", L"T1")};
  const std::wstring strCopies = FolderOf(ExportCopyPath(strOut, strSrc + L"\\x"));
  for (int nRun = 0; nRun < 2; ++nRun) {
    SCOPED_TRACE(nRun);
    const SExportOutcome outcome = WriteExport(strOut, vecTexts, true);
    EXPECT_EQ(EXPORT_DONE, outcome.eResult);
    EXPECT_EQ(0, outcome.nCopiesFailed);
    EXPECT_EQ((std::vector<std::wstring>{L"Dir", L"Evil.exe", L"evil.exe~2"}), twins::ListExact(strCopies));
    EXPECT_EQ("upper", twins::ReadExact(strCopies + L"\\Evil.exe"));
    EXPECT_EQ("lower", twins::ReadExact(strCopies + L"\\evil.exe~2"));
    EXPECT_EQ((std::vector<std::wstring>{L"x.bin", L"x.bin~2"}), twins::ListExact(strCopies + L"\\Dir"));
    EXPECT_EQ("upper folder", twins::ReadExact(strCopies + L"\\Dir\\x.bin"));
    EXPECT_EQ("lower folder", twins::ReadExact(strCopies + L"\\Dir\\x.bin~2"));
  }
  EXPECT_TRUE(unixside::RemoveTree(tmp.Path() + L"\\src", tmp.Path()));
}
