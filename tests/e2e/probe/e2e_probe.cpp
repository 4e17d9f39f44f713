// e2e_probe.exe - a small program of the whole-program tests, in seven roles:
//   e2e_probe sleep SECONDS            a process to be found and ended (copied as an "implant")
//   e2e_probe listen SECONDS           a TCP listener on 127.0.0.1 (a port the system picks); prints
//                                      "listening <port>", then "accepted" once a client came
//   e2e_probe connect PORT SECONDS     a client of 127.0.0.1:PORT that holds the connection open;
//                                      prints "connected <its own port>"
//   e2e_probe hold FILE SECONDS        holds FILE open without sharing; prints "held" once it does
//   e2e_probe log LOGFILE ARGS...      appends each argument as a UTF-8 line (a mailto handler)
//   e2e_probe walk FOLDER              prints the files under FOLDER in the sweep's walk order
//   e2e_probe openwrite FOLDER         opens every file under FOLDER for writing, as an editor
//                                      would; prints each that cannot be ("<error> <path>") and
//                                      exits 0 only when every one could
// sleep, listen and connect print "pid <its process id>" first (the system's id, which the shell
// that started it under Wine does not know). Every wait is bounded by its SECONDS.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void PrintUtf8(FILE* pFile, const std::wstring& str) {
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(cb > 0 ? cb - 1 : 0, '\0');
  if (cb > 1) WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, out.data(), cb, nullptr, nullptr);
  std::fprintf(pFile, "%s\n", out.c_str());
}

// Depth first, in listing order, sub-folders where they are listed: the sweep's order.
void Walk(const std::wstring& strFolder);

// Every file under the folder opened for writing (sharing reading and writing, as editors do);
// the count of those that could not be.
int OpenEveryFileForWriting(const std::wstring& strFolder) {
  int nFailed = 0;
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return 1;
  do {
    const std::wstring strName = data.cFileName;
    const std::wstring strFull = strFolder + L"\\" + strName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (strName != L"." && strName != L"..") nFailed += OpenEveryFileForWriting(strFull);
      continue;
    }
    HANDLE h = CreateFileW(strFull.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("%lu ", GetLastError());
      PrintUtf8(stdout, strFull);
      ++nFailed;
    } else {
      CloseHandle(h);
    }
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
  return nFailed;
}

void Walk(const std::wstring& strFolder) {
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring strName = data.cFileName;
    const std::wstring strFull = strFolder + L"\\" + strName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (strName != L"." && strName != L"..") Walk(strFull);
    } else {
      PrintUtf8(stdout, strFull);
    }
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
}

void PrintLine(const char* pszFormat, unsigned nValue) {
  std::printf(pszFormat, nValue);
  std::fflush(stdout);
}

// Both ends hold their socket until the time is up (a client that is never accepted still holds).
int Listen(DWORD dwSeconds) {
  SOCKET hListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int cbAddr = sizeof(addr);
  if (hListen == INVALID_SOCKET || bind(hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(hListen, 1) != 0 || getsockname(hListen, reinterpret_cast<sockaddr*>(&addr), &cbAddr) != 0)
    return 2;
  PrintLine("listening %u\n", ntohs(addr.sin_port));
  const DWORD dwEnd = GetTickCount() + dwSeconds * 1000;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(hListen, &set);
  timeval tv{static_cast<long>(dwSeconds), 0};
  SOCKET hClient = INVALID_SOCKET;
  if (select(0, &set, nullptr, nullptr, &tv) == 1) hClient = accept(hListen, nullptr, nullptr);
  if (hClient != INVALID_SOCKET) PrintLine("accepted%c", '\n');
  const DWORD dwNow = GetTickCount();
  if (static_cast<LONG>(dwEnd - dwNow) > 0) Sleep(dwEnd - dwNow);
  return 0;
}

int Connect(unsigned nPort, DWORD dwSeconds) {
  SOCKET hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(nPort));
  if (hSocket == INVALID_SOCKET || connect(hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return 2;
  int cbAddr = sizeof(addr);
  getsockname(hSocket, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
  PrintLine("connected %u\n", ntohs(addr.sin_port));
  Sleep(dwSeconds * 1000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring strMode = argc > 1 ? argv[1] : L"";
  if (strMode == L"sleep" || strMode == L"listen" || strMode == L"connect")
    PrintLine("pid %u\n", static_cast<unsigned>(GetCurrentProcessId()));
  if (strMode == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
  }
  if (strMode == L"hold" && argc > 3) {
    HANDLE h = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("cannot open: %lu\n", GetLastError());
      return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(_wtoi(argv[3])) * 1000);
    CloseHandle(h);
    return 0;
  }
  if (strMode == L"log" && argc > 2) {
    FILE* pFile = _wfopen(argv[2], L"ab");
    if (!pFile) return 2;
    for (int i = 3; i < argc; ++i) PrintUtf8(pFile, argv[i]);
    std::fclose(pFile);
    return 0;
  }
  if (strMode == L"walk" && argc > 2) {
    Walk(argv[2]);
    return 0;
  }
  if (strMode == L"openwrite" && argc > 2) return OpenEveryFileForWriting(argv[2]) == 0 ? 0 : 1;
  if ((strMode == L"listen" && argc > 2) || (strMode == L"connect" && argc > 3)) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    return strMode == L"listen"
               ? Listen(static_cast<DWORD>(_wtoi(argv[2])))
               : Connect(static_cast<unsigned>(_wtoi(argv[2])), static_cast<DWORD>(_wtoi(argv[3])));
  }
  std::fprintf(
      stderr,
      "usage: e2e_probe sleep S | hold FILE S | log LOGFILE ARGS... | walk FOLDER | openwrite FOLDER |"
      " listen S | connect PORT S\n");
  return 1;
}
