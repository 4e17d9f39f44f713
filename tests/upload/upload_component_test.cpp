// QUploadFile.dll against a real nginx (started by run_with_server.sh, which passes its ports and
// folders in the environment): the export and the slots, the request each file becomes, the bytes
// that land on the server, the tries and their limits, servers that trickle, hang or reset, a
// cancel from another thread, https both ways, upload.log.
//
// The DLL is copied into a folder of the test's own, with a config.ini written by each test;
// the settings are read when an object is created, so each test makes its own object.
#include <windows.h>
#include <psapi.h>
#include <unknwn.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/twin_files.h"
#include "quploadfile.h"

namespace {

// An unset variable comes back as an empty string, so callers test for unset and empty alike with
// empty(), and no std::string is ever built from a null pointer.
std::string Env(const char* pszName) {
  const char* p = std::getenv(pszName);
  return p ? p : "";
}

// A Unix path as Wine's drive Z: sees it.
std::wstring WinPath(const std::string& strUnix) {
  std::wstring w = L"Z:";
  for (char c : strUnix) w += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

// The first conversion call measures and the second fills. The length is passed explicitly, so no
// terminating zero ends up in the result and an empty string stays empty.
std::string Utf8(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A file that does not exist reads as an empty string, the same as an empty file. The log checks
// rely on this: after upload.log is deleted, no file and no lines count the same.
std::string ReadAll(const std::wstring& strPath) {
  std::ifstream in(std::filesystem::path(strPath), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode keeps "\r\n" exactly as given and trunc drops any earlier contents. The stream is
// closed on return, so whoever opens the file next finds all of it.
void WriteAll(const std::wstring& strPath, const std::string& strData) {
  std::ofstream out(std::filesystem::path(strPath), std::ios::binary | std::ios::trunc);
  out << strData;
}

// Blank lines are dropped and a carriage return at the end is removed, so counts mean entries:
// "a\r\n\r\nb\r\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) v.push_back(line);
  }
  return v;
}

// Empty parts between separators are kept, which holds the later fields at their index, but a
// separator at the very end adds no part: "a,,b" gives three parts, "a," gives one.
std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, c);) v.push_back(part);
  return v;
}

// SHA-256 by the system's CryptoAPI, apart from the component's libgcrypt, of what feed hands to
// the function it is given (bytes and their count).
template <class TFeed>
std::string Sha256Of(TFeed feed) {
  HCRYPTPROV hProv = 0;
  HCRYPTHASH hHash = 0;
  std::string strHex;
  if (!CryptAcquireContextW(&hProv, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return strHex;
  if (CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) {
    feed([&](const char* p, size_t n) { CryptHashData(hHash, reinterpret_cast<const BYTE*>(p), static_cast<DWORD>(n), 0); });
    BYTE digest[32];
    DWORD cb = sizeof(digest);
    if (CryptGetHashParam(hHash, HP_HASHVAL, digest, &cb, 0)) {
      static const char HEX[] = "0123456789abcdef";
      for (BYTE b : digest) {
        strHex += HEX[b >> 4];
        strHex += HEX[b & 15];
      }
    }
    CryptDestroyHash(hHash);
  }
  CryptReleaseContext(hProv, 0);
  return strHex;
}

std::string Sha256OfFile(const std::wstring& strPath) {
  return Sha256Of([&](const auto& add) {
    std::ifstream in(std::filesystem::path(strPath), std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) add(buf.data(), static_cast<size_t>(in.gcount()));
  });
}

std::string Sha256OfBytes(const std::string& strBytes) {
  return Sha256Of([&](const auto& add) { add(strBytes.data(), strBytes.size()); });
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign with fewer than two characters after it is copied as it stands. Otherwise
    // both characters must be hex digits, since std::stoi throws when it finds none. "%2B" becomes
    // "+", while a plain "+" is left alone and not read as a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::wstring ComputerName() {
  wchar_t sz[MAX_COMPUTERNAME_LENGTH + 1];
  // On input n is the buffer's size with the terminator, on return the name's length without it,
  // which is why the string can be built from n directly.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(sz, &n);
  return std::wstring(sz, n);
}

struct SServer {
  std::string strToken = Env("UPLOAD_TOKEN");
  std::string strHttp = "http://127.0.0.1:" + Env("UPLOAD_HTTP_PORT") + "/collect";
  std::string strHttps = "https://127.0.0.1:" + Env("UPLOAD_HTTPS_PORT") + "/collect";
  std::string strFlaky = "http://127.0.0.1:" + Env("UPLOAD_FLAKY_PORT") + "/collect";
  std::string strHang = "http://127.0.0.1:" + Env("UPLOAD_HANG_PORT") + "/collect";
  std::string strDown = "http://127.0.0.1:" + Env("UPLOAD_DOWN_PORT") + "/collect";
  // The answer is chosen by the url's first path part (front_server.py).
  std::string strHostile = "http://127.0.0.1:" + Env("UPLOAD_HOSTILE_PORT") + "/";
  std::wstring strRoot = WinPath(Env("UPLOAD_SERVER_ROOT"));
  std::wstring strAccessLog = WinPath(Env("UPLOAD_ACCESS_LOG"));
  std::wstring strWork = WinPath(Env("UPLOAD_WORK_DIR"));
  std::wstring strLogDir = WinPath(Env("UPLOAD_LOG_DIR"));
};

// Built on the first call and kept for the whole process, so the environment has to be complete by
// then; later changes to it are not seen.
const SServer& Server() {
  static SServer s;
  return s;
}

// What a server's answer or absence makes of one file of 1,000 bytes: the result, the tries, the
// time it took, its log line.
struct STryCase {
  const char* pszName;
  std::string strUrl;
  std::string strToken;
  const char* pszVerify;
  int nTimeout;
  int nBackoffMs;           // < 0: the users' back-off
  int nResult;
  int nStatus;
  std::string strOutcome;   // the log's outcome, or its start; alternatives split by '|'
  int nTries;
  bool bStored;
  DWORD nMinMs, nMaxMs;
};

// A try's budget: the timeout plus one second per 32 KiB (31 ms for 1,000 bytes).
constexpr DWORD TryBudgetMs(int nTimeout) { return nTimeout * 1000 + 1000 * 1000 / (32 * 1024); }

// Carries one UploadFile call to another thread and its result back. The object lives on the
// starter's stack, so it must outlast the thread, and n may be read only after the thread has been
// waited for.
struct SCall {
  IQUploadFile3* p;
  const wchar_t* psz;
  int n;
  static DWORD WINAPI Run(LPVOID pv) {
    auto* c = static_cast<SCall*>(pv);
    c->n = c->p->UploadFile(c->psz, 0);
    return 0;
  }
};

class UploadComponent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Env("UPLOAD_HTTP_PORT").empty()) return;
    const std::wstring strOut = WinPath(Env("APTSWEEP_OUT"));
    const std::wstring strDll = Server().strWork + L"\\QUploadFile.dll";
    ASSERT_TRUE(CopyFileW((strOut + L"\\QUploadFile.dll").c_str(), strDll.c_str(), FALSE));
    // The libgcrypt libraries it is linked to, beside it as in the program's folder.
    for (const wchar_t* pszName : {L"\\libgcrypt-20.dll", L"\\libgpg-error-0.dll"})
      ASSERT_TRUE(CopyFileW((strOut + pszName).c_str(), (Server().strWork + pszName).c_str(), FALSE));
    s_hModule = LoadLibraryExW(strDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, s_hModule);
    s_pfnCreate = reinterpret_cast<PFN_CreateUploadFileObject>(
        reinterpret_cast<void*>(GetProcAddress(s_hModule, "CreateUploadFileObject")));
    ASSERT_NE(nullptr, s_pfnCreate);
  }

  void SetUp() override {
    if (Env("UPLOAD_HTTP_PORT").empty()) GTEST_SKIP() << "run by run_with_server.sh, which starts nginx";
    // Starting without a log lets a test count lines from zero. The folder may exist already, so
    // the result of creating it is not checked, and files made by earlier tests stay in it.
    DeleteFileW(LogPath().c_str());
    CreateDirectoryW(FilesDir().c_str(), nullptr);
  }

  static std::wstring LogPath() { return Server().strWork + L"\\upload.log"; }
  static std::wstring FilesDir() { return Server().strWork + L"\\files"; }

  // A new object with these settings ([upload] section, written as ASCII).
  IQUploadFile3* Create(const std::string& strSection) {
    WriteAll(Server().strWork + L"\\config.ini", "[handle]\r\nvalue=0\r\n[upload]\r\n" + strSection);
    void* p = nullptr;
    EXPECT_EQ(S_OK, s_pfnCreate(&IID_IQUploadFile3, &p));
    return static_cast<IQUploadFile3*>(p);
  }
  // nBackoffMs < 0: no backoff_ms, the users' 1 s and 2 s.
  IQUploadFile3* CreateFor(const std::string& strUrl, const std::string& strToken, const std::string& strVerify = "1",
                           int nTimeout = 5, int nBackoffMs = -1) {
    return Create("url=" + strUrl + "\r\ntoken=" + strToken + "\r\nverify_tls=" + strVerify +
                  "\r\ntimeout=" + std::to_string(nTimeout) + "\r\n" +
                  (nBackoffMs < 0 ? std::string() : "backoff_ms=" + std::to_string(nBackoffMs) + "\r\n"));
  }

  static std::wstring MakeFile(const std::wstring& strName, const std::string& strData) {
    const std::wstring strPath = FilesDir() + L"\\" + strName;
    WriteAll(strPath, strData);
    return strPath;
  }
  // Where nginx keeps a delivered file.
  static std::wstring StoredPath(const std::string& strSha, const std::wstring& strName) {
    return Server().strRoot + L"\\collect\\" + ComputerName() + L"\\" + std::wstring(strSha.begin(), strSha.end()) +
           L"\\" + strName;
  }
  static std::vector<std::string> LogLines() { return Lines(ReadAll(LogPath())); }
  static size_t AccessLogCount() { return Lines(ReadAll(Server().strAccessLog)).size(); }
  // Requests a front server has seen (front-MODE.log: one line each).
  static size_t FrontRequests(const wchar_t* pszMode) {
    size_t n = 0;
    for (const std::string& strLine : Lines(ReadAll(Server().strLogDir + L"\\front-" + pszMode + L".log")))
      n += strLine.rfind("PUT ", 0) == 0 ? 1 : 0;
    return n;
  }
  static bool WaitFrontRequests(const wchar_t* pszMode, size_t nAtLeast) {
    for (ULONGLONG ullEnd = GetTickCount64() + 10000; GetTickCount64() < ullEnd; Sleep(20))
      if (FrontRequests(pszMode) >= nAtLeast) return true;
    return false;
  }


  // Runs each case with a new object and a new file; the time each took is printed.
  void RunCases(const std::vector<STryCase>& vecCases) {
    for (const STryCase& c : vecCases) {
      SCOPED_TRACE(c.pszName);
      DeleteFileW(LogPath().c_str());
      std::string strData = std::string("contents of case ") + c.pszName + "\n";
      strData.resize(1000, '.');
      const std::wstring strName = L"case" + std::to_wstring(m_nCase++) + L".bin";
      const std::wstring strPath = MakeFile(strName, strData);
      const std::string strSha = Sha256OfFile(strPath);
      IQUploadFile3* pUpload = CreateFor(c.strUrl, c.strToken, c.pszVerify, c.nTimeout, c.nBackoffMs);
      ASSERT_NE(nullptr, pUpload);
      const ULONGLONG ullStart = GetTickCount64();
      EXPECT_EQ(c.nResult, pUpload->UploadFile(strPath.c_str(), 0));
      const ULONGLONG ullMs = GetTickCount64() - ullStart;
      std::printf("%-36s %6llu ms (%lu-%lu)\n", c.pszName, ullMs, c.nMinMs, c.nMaxMs);
      EXPECT_GE(ullMs, c.nMinMs);
      EXPECT_LE(ullMs, c.nMaxMs);
      EXPECT_EQ(c.nStatus, pUpload->GetLastStatus());
      EXPECT_EQ(c.nTries, pUpload->GetLastTries());
      EXPECT_EQ(c.nResult == QUPLOAD_NETWORK_ERROR, pUpload->GetLastErrorCode() != 0);
      EXPECT_EQ(c.bStored, GetFileAttributesW(StoredPath(strSha, strName).c_str()) != INVALID_FILE_ATTRIBUTES);
      std::vector<std::string> lines = LogLines();
      ASSERT_EQ(1u, lines.size());
      std::vector<std::string> f = Split(lines[0], '\t');
      ASSERT_EQ(6u, f.size());
      bool bOutcome = false;
      for (const std::string& strStart : Split(c.strOutcome, '|')) bOutcome = bOutcome || f[4].rfind(strStart, 0) == 0;
      EXPECT_TRUE(bOutcome) << f[4];
      EXPECT_EQ(std::to_string(c.nTries), f[5]);
      EXPECT_EQ(strSha, f[3]);
    }
  }
  int m_nCase = 0;

  static HMODULE s_hModule;
  static PFN_CreateUploadFileObject s_pfnCreate;
};

HMODULE UploadComponent::s_hModule = nullptr;
PFN_CreateUploadFileObject UploadComponent::s_pfnCreate = nullptr;

TEST_F(UploadComponent, ExportAndSlots) {
  // Only the one interface identifier gets an object.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, s_pfnCreate(&IID_IUnknown, &p));
  EXPECT_EQ(nullptr, p);
  IID iidNear = IID_IQUploadFile3;
  iidNear.Data4[7] ^= 1;
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, s_pfnCreate(&iidNear, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(E_POINTER, s_pfnCreate(&IID_IQUploadFile3, nullptr));

  IQUploadFile3* pUpload = CreateFor(Server().strHttp, Server().strToken);
  ASSERT_NE(nullptr, pUpload);
  EXPECT_EQ(1, pUpload->IsConfigured());
  EXPECT_EQ(0, pUpload->Reset(0));
  EXPECT_EQ(QUPLOAD_INVALID_ARG, pUpload->Reset(2));
  EXPECT_EQ(QUPLOAD_INVALID_ARG, pUpload->Reset(-1));
  EXPECT_EQ(QUPLOAD_INVALID_ARG, pUpload->UploadFile(nullptr, 0));
  EXPECT_EQ(QUPLOAD_INVALID_ARG, pUpload->UploadFile(L"", 0));
  const std::wstring strFile = MakeFile(L"flags.bin", "x");
  EXPECT_EQ(QUPLOAD_INVALID_ARG, pUpload->UploadFile(strFile.c_str(), 1));
  EXPECT_TRUE(LogLines().empty()) << "a refused call is not a file's report";

  // The object made on this thread serves another one.
  SCall call{pUpload, strFile.c_str(), -1};
  HANDLE hThread = CreateThread(nullptr, 0, SCall::Run, &call, 0, nullptr);
  ASSERT_NE(nullptr, hThread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 30000));
  CloseHandle(hThread);
  EXPECT_EQ(QUPLOAD_OK, call.n);
  EXPECT_EQ(201, pUpload->GetLastStatus());
  EXPECT_EQ(1, pUpload->GetLastTries());
  EXPECT_EQ(0, pUpload->Reset(0));
  EXPECT_EQ(0, pUpload->GetLastStatus());
  EXPECT_EQ(0, pUpload->GetLastTries());
}

// Settings that send nothing: every file fails at once, with its reason in the log.
TEST_F(UploadComponent, SettingsThatSendNothing) {
  const std::wstring strFile = MakeFile(L"unsent.bin", "unsent");
  struct SCase {
    const char* pszSection;
    int nResult;
    const char* pszOutcome;
  } aCases[] = {
      {"", QUPLOAD_NOT_CONFIGURED, "not configured (no url)"},
      {"url=\r\ntoken=abc\r\n", QUPLOAD_NOT_CONFIGURED, "not configured (no url)"},
      {"url=ftp://127.0.0.1/collect\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url is not http or https"},
      {"url=http://user:pw@127.0.0.1/collect\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url carries a user name"},
      {"url=http://127.0.0.1/collect?x=1\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url carries a query or fragment"},
      {"url=http://127.0.0.1/collect#frag\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url carries a query or fragment"},
      {"url=http://127.0.0.1#frag\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url carries a query or fragment"},
      {"url=not a url\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url is not http or https"},
      {"url=http://:80/collect\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url has no host"},
      {"url=http://\r\n", QUPLOAD_BAD_SETTINGS, "bad settings: url not understood"},
      {"url=http://127.0.0.1/collect\r\ntoken=two words\r\n", QUPLOAD_BAD_SETTINGS,
       "bad settings: token has spaces or characters outside printable ASCII"},
  };
  const size_t nAccess = AccessLogCount();
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.pszSection);
    DeleteFileW(LogPath().c_str());
    IQUploadFile3* pUpload = Create(c.pszSection);
    ASSERT_NE(nullptr, pUpload);
    EXPECT_EQ(0, pUpload->IsConfigured());
    EXPECT_EQ(c.nResult, pUpload->UploadFile(strFile.c_str(), 0));
    EXPECT_EQ(0, pUpload->GetLastTries());
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(1u, lines.size());
    std::vector<std::string> f = Split(lines[0], '\t');
    ASSERT_EQ(6u, f.size()) << lines[0];
    EXPECT_EQ(Utf8(strFile), f[1]);
    EXPECT_EQ(c.pszOutcome, f[4]);
    EXPECT_EQ("0", f[5]);
  }
  EXPECT_EQ(nAccess, AccessLogCount()) << "a request reached the server";
}

// Names that need encoding, an empty file and one of several chunks: each lands under
// /collect/<computer>/<sha256>/<name> with its exact bytes, its headers say what it is, and its
// log line has its size, hash, status and tries.
TEST_F(UploadComponent, DeliversExactBytesUnderTheirHash) {
  // 3,145,745 bytes: an odd size, so with any chunk size that is a power of two above 1 the last
  // chunk is a partial one.
  std::string strBig(3 * 1024 * 1024 + 17, '\0');
  // The shift keeps neighbouring bytes different: i = 0, 1, 2 give 0x00, 0xF7, 0xEE.
  for (size_t i = 0; i < strBig.size(); ++i) strBig[i] = static_cast<char>((i * 7919) >> 5);
  struct SCase {
    std::wstring strName;
    std::string strData;
    std::string strEncodedName;
  } aCases[] = {
      {L"plain.bin", "plain contents\n", "plain.bin"},
      {L"名字 with space.exe", "MZ implant\n", "%E5%90%8D%E5%AD%97%20with%20space.exe"},
      {L"a%b#c】+.dat", "odd name", "a%25b%23c%E3%80%91%2B.dat"},
      {L"empty.bin", "", "empty.bin"},
      {L"big.bin", strBig, "big.bin"},
  };
  IQUploadFile3* pUpload = CreateFor(Server().strHttp, Server().strToken);
  ASSERT_NE(nullptr, pUpload);
  const size_t nAccess = AccessLogCount();
  for (const SCase& c : aCases) {
    SCOPED_TRACE(Utf8(c.strName));
    const std::wstring strPath = MakeFile(c.strName, c.strData);
    const std::string strSha = Sha256OfFile(strPath);
    // Clears the status and tries of the previous file, so the 201 and 1 below belong to this one.
    ASSERT_EQ(0, pUpload->Reset(0));
    EXPECT_EQ(QUPLOAD_OK, pUpload->UploadFile(strPath.c_str(), 0));
    EXPECT_EQ(201, pUpload->GetLastStatus());
    EXPECT_EQ(1, pUpload->GetLastTries());
    EXPECT_EQ(c.strData, ReadAll(StoredPath(strSha, c.strName)));

    // method uri status sha original-path length, as nginx saw them.
    std::vector<std::string> access = Lines(ReadAll(Server().strAccessLog));
    ASSERT_FALSE(access.empty());
    // Splitting at spaces works even for the name with spaces, because the path is logged in its
    // percent-encoded form; it is decoded below before it is compared.
    std::vector<std::string> a = Split(access.back(), ' ');
    ASSERT_EQ(6u, a.size()) << access.back();
    EXPECT_EQ("PUT", a[0]);
    EXPECT_EQ("/collect/" + Utf8(ComputerName()) + "/" + strSha + "/" + c.strEncodedName, a[1]);
    EXPECT_EQ("201", a[2]);
    EXPECT_EQ(strSha, a[3]);
    EXPECT_EQ(Utf8(strPath), PercentDecode(a[4]));
    EXPECT_EQ(std::to_string(c.strData.size()), a[5]);

    // The log is not deleted inside this loop, so it grows by a line per file and the last line is
    // the current one.
    std::vector<std::string> f = Split(LogLines().back(), '\t');
    ASSERT_EQ(6u, f.size());
    EXPECT_EQ(20u, f[0].size()) << "UTC time, 2026-01-02T03:04:05Z";
    EXPECT_EQ(Utf8(strPath), f[1]);
    EXPECT_EQ(std::to_string(c.strData.size()), f[2]);
    EXPECT_EQ(strSha, f[3]);
    EXPECT_EQ("http 201", f[4]);
    EXPECT_EQ("1", f[5]);
  }
  // Exactly one request per file: a hidden retry would raise this count even if the file arrived
  // in the end. Both counts are taken before plain.bin is sent a second time.
  EXPECT_EQ(nAccess + std::size(aCases), AccessLogCount());
  EXPECT_EQ(std::size(aCases), LogLines().size());

  // The same file again: nginx answers 204, which is a delivery too.
  const std::wstring strAgain = FilesDir() + L"\\plain.bin";
  EXPECT_EQ(QUPLOAD_OK, pUpload->UploadFile(strAgain.c_str(), 0));
  EXPECT_EQ(204, pUpload->GetLastStatus());
}

// A file is streamed, never held whole: uploading 64 MiB raises the peak working set by far less.
TEST_F(UploadComponent, StreamsLargeFiles) {
  const std::wstring strPath = FilesDir() + L"\\large.bin";
  {
    std::ofstream out(std::filesystem::path(strPath), std::ios::binary | std::ios::trunc);
    std::string strChunk(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) {
      // Steps of 4096 leave the low byte of i + j equal to i: i = 5, j = 8192 gives 8197, whose
      // low byte is 5. Each of the 64 blocks thus carries its own number, and a block lost,
      // repeated or swapped changes the hash.
      for (size_t j = 0; j < strChunk.size(); j += 4096) strChunk[j] = static_cast<char>(i + j);
      out.write(strChunk.data(), strChunk.size());
    }
  }
  const std::string strSha = Sha256OfFile(strPath);
  IQUploadFile3* pUpload = CreateFor(Server().strHttp, Server().strToken);
  ASSERT_NE(nullptr, pUpload);
  PROCESS_MEMORY_COUNTERS before{}, after{};
  // The peak is a high-water mark of the whole process and never falls. Taking it after the hash
  // and the object's creation keeps their memory out of the difference.
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before)));
  EXPECT_EQ(QUPLOAD_OK, pUpload->UploadFile(strPath.c_str(), 0));
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after)));
  EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + 16 * 1024 * 1024);
  EXPECT_EQ(strSha, Sha256OfFile(StoredPath(strSha, L"large.bin")));
  DeleteFileW(strPath.c_str());
  DeleteFileW(StoredPath(strSha, L"large.bin").c_str());
}

TEST_F(UploadComponent, TriesAndTheirLimits) {
  const SServer& s = Server();
  RunCases({
      // 500 twice, then nginx: delivered after the users' back-offs of 1 s and 2 s, or the
      // test's 100 ms and 200 ms.
      {"500 twice then 201", s.strFlaky, s.strToken, "1", 5, -1, QUPLOAD_OK, 201, "http 201", 3, true, 3000, 8000},
      {"500 twice then 201, back-off 100 ms", s.strFlaky, s.strToken, "1", 5, 100, QUPLOAD_OK, 201, "http 201", 3,
       true, 300, 2500},
      {"wrong token", s.strHttp, "not-the-token", "1", 5, 0, QUPLOAD_REFUSED, 401, "http 401", 1, false, 0, 3000},
      {"server down", s.strDown, s.strToken, "1", 5, 0, QUPLOAD_NETWORK_ERROR, 0, "winhttp 12029", 3, false, 0, 3000},
      // A self-signed certificate: refused when verified (a final failure), taken when not.
      // (12175 on Windows; Wine's WinHTTP says 12157.)
      {"https verified", s.strHttps, s.strToken, "1", 5, 0, QUPLOAD_NETWORK_ERROR, 0, "winhttp 12175|winhttp 12157",
       1, false, 0, 4000},
      {"https, verify_tls not a number", s.strHttps, s.strToken, "no", 5, 0, QUPLOAD_NETWORK_ERROR, 0,
       "winhttp 12175|winhttp 12157", 1, false, 0, 4000},
      {"https unverified", s.strHttps, s.strToken, "0", 5, 0, QUPLOAD_OK, 201, "http 201", 1, true, 0, 4000},
  });
}

// Servers that hold a try as long as they like: each try ends by its budget (a trickle meets
// every per-receive timeout), at most 2 s late; an answer whose headers came keeps its status
// whatever its body does.
TEST_F(UploadComponent, HostileServers) {
  const SServer& s = Server();
  const DWORD nBudget = TryBudgetMs(1);
  RunCases({
      {"accepts and never answers", s.strHang, s.strToken, "1", 1, 0, QUPLOAD_NETWORK_ERROR, 0,
       "winhttp 12002|winhttp 10060", 3, false, 3 * 1000 - 100, 3 * (nBudget + 2000)},
      {"trickled headers", s.strHostile + "trickle-headers", s.strToken, "1", 1, 0, QUPLOAD_NETWORK_ERROR, 0,
       "winhttp 12002 timeout", 3, false, 3 * nBudget - 100, 3 * (nBudget + 2000)},
      {"503, trickled body", s.strHostile + "trickle-body", s.strToken, "1", 1, 0, QUPLOAD_SERVER_ERROR, 503,
       "http 503", 3, false, 3 * nBudget - 100, 3 * (nBudget + 2000)},
      {"201, trickled chunked body", s.strHostile + "trickle-chunked", s.strToken, "1", 1, 0, QUPLOAD_OK, 201,
       "http 201", 1, false, nBudget - 100, nBudget + 2000},
      {"201, reset in the body", s.strHostile + "reset-body", s.strToken, "1", 1, 0, QUPLOAD_OK, 201, "http 201", 1,
       false, 0, nBudget + 2000},
      {"reset before the body is read", s.strHostile + "reset-request", s.strToken, "1", 1, 0,
       QUPLOAD_NETWORK_ERROR, 0, "winhttp 12030|winhttp 10054|winhttp 12152", 3, false, 0, 3 * (nBudget + 2000)},
  });
}

// A cancel from another thread, where it finds the file: in a try that a trickling server holds
// (timeout 30 s), or in the back-off after a 500 (60 s). The file ends at once, logged
// "cancelled", no further try; until Reset(0), the next file is not sent at all; after it, the
// next file is tried again (the runner of the given-up try is replaced).
TEST_F(UploadComponent, CancelFromAnotherThread) {
  const SServer& s = Server();
  struct SCase {
    const char* pszName;
    std::string strUrl;
    int nBackoffMs;
    const wchar_t* pszFront;
    int nStatus;  // of the last try, when the cancel came
  } aCases[] = {
      {"in a trickled try", s.strHostile + "trickle-headers", 0, L"hostile", 0},
      {"in the back-off", s.strFlaky, 60000, L"flaky", 500},
  };
  int nFile = 0;
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.pszName);
    IQUploadFile3* pUpload = CreateFor(c.strUrl, s.strToken, "1", 30, c.nBackoffMs);
    ASSERT_NE(nullptr, pUpload);
    for (int nRound = 0; nRound < 2; ++nRound) {
      SCOPED_TRACE(nRound);
      DeleteFileW(LogPath().c_str());
      const std::wstring strPath = MakeFile(L"cancel" + std::to_wstring(nFile) + L".bin", "cancel " + std::to_string(nFile));
      ++nFile;
      const size_t nSeen = FrontRequests(c.pszFront);
      ASSERT_EQ(0, pUpload->Reset(0));
      SCall call{pUpload, strPath.c_str(), -1};
      HANDLE hThread = CreateThread(nullptr, 0, SCall::Run, &call, 0, nullptr);
      ASSERT_NE(nullptr, hThread);
      ASSERT_TRUE(WaitFrontRequests(c.pszFront, nSeen + 1));
      // The 500 has left the server: let it reach the component, which then waits out its back-off.
      // On a loaded machine the cancel may still come within the try: the file ends at once all
      // the same, only with no status (checked below).
      if (c.nStatus) Sleep(500);
      const ULONGLONG ullCancel = GetTickCount64();
      EXPECT_EQ(0, pUpload->Reset(QUPLOAD_RESET_CANCEL));
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 10000));
      const ULONGLONG ullMs = GetTickCount64() - ullCancel;
      CloseHandle(hThread);
      std::printf("cancel %s: the file ended %llu ms after it\n", c.pszName, ullMs);
      EXPECT_LE(ullMs, 1000u);
      EXPECT_EQ(QUPLOAD_CANCELLED, call.n);
      EXPECT_EQ(1, pUpload->GetLastTries());
      const int nStatus = pUpload->GetLastStatus();
      EXPECT_TRUE(nStatus == c.nStatus || nStatus == 0) << nStatus;
      if (nStatus != c.nStatus)
        std::printf("cancel %s: it came within the try, before the answer\n", c.pszName);
      std::vector<std::string> lines = LogLines();
      ASSERT_EQ(1u, lines.size());
      std::vector<std::string> f = Split(lines[0], '\t');
      ASSERT_EQ(6u, f.size());
      EXPECT_EQ("cancelled", f[4]);
      EXPECT_EQ("1", f[5]);
      EXPECT_EQ(Sha256OfFile(strPath), f[3]);
    }
    // Still cancelled: the next file is logged and nothing reaches the server.
    const size_t nSeen = FrontRequests(c.pszFront);
    const std::wstring strPath = MakeFile(L"unsent.bin", "never sent");
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(QUPLOAD_CANCELLED, pUpload->UploadFile(strPath.c_str(), 0));
    EXPECT_LE(GetTickCount64() - ullStart, 1000u);
    EXPECT_EQ(0, pUpload->GetLastTries());
    std::vector<std::string> f = Split(LogLines().back(), '\t');
    ASSERT_EQ(6u, f.size());
    EXPECT_EQ(Utf8(strPath), f[1]);
    EXPECT_EQ("-", f[2]);
    EXPECT_EQ("-", f[3]);
    EXPECT_EQ("not sent (cancelled)", f[4]);
    EXPECT_EQ("0", f[5]);
    EXPECT_EQ(nSeen, FrontRequests(c.pszFront));
  }
}

// A cancel while a large file is still being hashed (before any try): the hash stops there, the
// file is logged not sent and nothing reaches the server.
TEST_F(UploadComponent, CancelWhileHashing) {
  const SServer& s = Server();
  const std::wstring strPath = FilesDir() + L"\\hashing.bin";
  {
    // 2 GiB with no data written: reading it costs no disk, hashing it some seconds.
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER li;
    li.QuadPart = 2LL << 30;
    EXPECT_TRUE(SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
  }
  IQUploadFile3* pUpload = CreateFor(s.strHttp, s.strToken);
  ASSERT_NE(nullptr, pUpload);
  DeleteFileW(LogPath().c_str());
  SCall call{pUpload, strPath.c_str(), -1};
  const ULONGLONG ullStart = GetTickCount64();
  HANDLE hThread = CreateThread(nullptr, 0, SCall::Run, &call, 0, nullptr);
  ASSERT_NE(nullptr, hThread);
  Sleep(300);
  const ULONGLONG ullCancel = GetTickCount64();
  EXPECT_EQ(0, pUpload->Reset(QUPLOAD_RESET_CANCEL));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 60000));
  const ULONGLONG ullEnd = GetTickCount64();
  CloseHandle(hThread);
  std::printf("cancel while hashing 2 GiB: the file ended %llu ms after it (%llu ms in all)\n",
              ullEnd - ullCancel, ullEnd - ullStart);
  EXPECT_EQ(QUPLOAD_CANCELLED, call.n);
  EXPECT_EQ(0, pUpload->GetLastTries());
  EXPECT_LE(ullEnd - ullCancel, 1000u);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(1u, lines.size());
  std::vector<std::string> f = Split(lines[0], '\t');
  ASSERT_EQ(6u, f.size());
  EXPECT_EQ("not sent (cancelled)", f[4]);
  pUpload->Reset(0);
  DeleteFileW(strPath.c_str());
}

// Detected files whose plain paths name other files: each one's own bytes land on the server, under
// the hash of those bytes (not the twin's) and under its own name, trailing dot or blank kept; the
// header and the log keep the plain path.
TEST_F(UploadComponent, ExactFilesBesideTheirTwins) {
  twins::CTwinFolder fixture(FilesDir() + L"\\twins");
  ASSERT_TRUE(fixture.Made());
  IQUploadFile3* pUpload = CreateFor(Server().strHttp, Server().strToken);
  ASSERT_NE(nullptr, pUpload);
  const std::map<std::wstring, std::string> mapEncoded = {
      {L"report.pdf.", "report.pdf."}, {L"tool.exe ", "tool.exe%20"}, {L"cfg.\\app.ini", "app.ini"},
      {L"aux.exe", "aux.exe"}, {L"nul.txt", "nul.txt"}};
  for (const twins::STwinFile& file : twins::Files()) {
    if (!file.bDetected) continue;
    SCOPED_TRACE(Utf8(file.strName));
    const std::wstring strPath = fixture.Path(file);
    const std::string strSha = Sha256OfBytes(file.strBytes);
    ASSERT_EQ(0, pUpload->Reset(0));
    EXPECT_EQ(QUPLOAD_OK, pUpload->UploadFile(strPath.c_str(), 0));
    EXPECT_EQ(201, pUpload->GetLastStatus());

    // What nginx stored: one file, named exactly, holding exactly the detected file's bytes.
    const std::wstring strName = file.strName.substr(file.strName.rfind(L'\\') + 1);
    const std::wstring strStored = StoredPath(strSha, strName);
    EXPECT_EQ(std::vector<std::wstring>{strName}, twins::ListExact(strStored.substr(0, strStored.rfind(L'\\'))));
    const std::string strStoredBytes = twins::ReadExact(strStored);
    EXPECT_EQ(file.strBytes, strStoredBytes);

    std::vector<std::string> a = Split(Lines(ReadAll(Server().strAccessLog)).back(), ' ');
    ASSERT_EQ(6u, a.size());
    EXPECT_EQ("/collect/" + Utf8(ComputerName()) + "/" + strSha + "/" + mapEncoded.at(file.strName), a[1]);
    EXPECT_EQ(Utf8(strPath), PercentDecode(a[4]));
    EXPECT_EQ(Utf8(strPath), Split(LogLines().back(), '\t')[1]);
  }
  // No twin's bytes went anywhere, under any name.
  for (const twins::STwinFile& file : twins::Files()) {
    if (file.bDetected) continue;
    const std::wstring strStored = StoredPath(Sha256OfBytes(file.strBytes), L"");
    EXPECT_FALSE(twins::ExistsExact(strStored.substr(0, strStored.size() - 1))) << Utf8(file.strName);
  }
}

// A file that cannot be opened fails before any request: no tries and no new line in the access
// log. It still gets its line in upload.log, with "-" where the size and hash would be, as neither
// could be found out.
TEST_F(UploadComponent, UnreadableFile) {
  IQUploadFile3* pUpload = CreateFor(Server().strHttp, Server().strToken);
  ASSERT_NE(nullptr, pUpload);
  const size_t nAccess = AccessLogCount();
  const std::wstring strMissing = FilesDir() + L"\\gone.bin";
  EXPECT_EQ(QUPLOAD_FILE_ERROR, pUpload->UploadFile(strMissing.c_str(), 0));
  EXPECT_EQ(0, pUpload->GetLastTries());
  // The system's own code, 2, which also appears in the outcome text checked below.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), pUpload->GetLastErrorCode());
  std::vector<std::string> f = Split(LogLines().back(), '\t');
  ASSERT_EQ(6u, f.size());
  EXPECT_EQ("-", f[2]);
  EXPECT_EQ("-", f[3]);
  EXPECT_EQ("file error 2 (cannot open)", f[4]);
  EXPECT_EQ(nAccess, AccessLogCount());
}

}  // namespace
