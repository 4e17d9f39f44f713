// quploadfile.h - the interface of the upload component "QUploadFile.dll".
//
// The component sends files to a collection server: each file is one HTTP PUT (WinHTTP), to
//
//   <url>/<computer name>/<SHA-256 of the file, lower-case hex>/<file name, percent-encoded>
//
// streamed in chunks with Content-Length, the SHA-256 in "X-Content-SHA256" and the file's full
// path (UTF-8, percent-encoded) in "X-Original-Path". Settings come from the section [upload] of
// config.ini beside the DLL (url, token, verify_tls, timeout, backoff_ms: see the README); one
// line per file goes to upload.log beside it, and one to the debugger output. The token is sent
// only in the Authorization header: it is never logged nor written anywhere else.
//
// Loading: the DLL exports one function, CreateUploadFileObject, by its plain name. It hands out
// an object for IID_IQUploadFile3 only. Settings are read when the object is created.
//
// The object is not reference-counted and has no COM base: its operations, in the slot order
// below (counting from 0), are the binary contract, so never reorder or insert operations. It
// lives until the process ends. It may be created on one thread and used on another, by one
// thread at a time; only Reset(QUPLOAD_RESET_CANCEL) may come from any thread at any time.
//
// Every try of a file has a deadline however the server behaves (connect, send, the answer's
// headers and body): the timeout plus one second per 32 KiB of the file.
#pragma once

#include <windows.h>

// {1A00C591-2CC4-4C49-81A3-3FAF393E361A}
inline constexpr GUID IID_IQUploadFile3 = {
    0x1A00C591, 0x2CC4, 0x4C49, {0x81, 0xA3, 0x3F, 0xAF, 0x39, 0x3E, 0x36, 0x1A}};

// Results of IQUploadFile3::UploadFile.
enum : int {
  QUPLOAD_OK = 0,               // delivered: the server answered 2xx
  QUPLOAD_NOT_CONFIGURED = 1,   // no url: nothing sent
  QUPLOAD_BAD_SETTINGS = 2,     // the url or the token cannot be used: nothing sent
  QUPLOAD_FILE_ERROR = 3,       // the file cannot be opened or read, or changed while it was sent
  QUPLOAD_REFUSED = 4,          // the server answered 3xx or 4xx (final, not retried)
  QUPLOAD_SERVER_ERROR = 5,     // 5xx on every try
  QUPLOAD_NETWORK_ERROR = 6,    // the last try failed in WinHTTP (connection, timeout, TLS)
  QUPLOAD_INVALID_ARG = 7,      // no path, or flags other than 0
  QUPLOAD_CANCELLED = 8,        // Reset(QUPLOAD_RESET_CANCEL) came before or during the file
};

// Reset's flags: 0 before each file; QUPLOAD_RESET_CANCEL to give up (the program is closing).
constexpr int QUPLOAD_RESET_CANCEL = 1;

// At most this many tries per file; a retry follows a connection failure, a timeout or a 5xx
// answer, after 1 s and then 2 s ([upload] backoff_ms changes the first wait; tests shorten it).
constexpr int QUPLOAD_MAX_TRIES = 3;
// timeout (seconds) when config.ini gives none, and its bounds.
constexpr int QUPLOAD_DEFAULT_TIMEOUT_S = 30;
constexpr int QUPLOAD_MAX_TIMEOUT_S = 3600;

struct IQUploadFile3 {
  // Slot 0: uploads one file (full path; nFlags must be 0) and returns when its report is over:
  // QUPLOAD_OK or one of the failures above. Writes its line to upload.log. The file read is
  // exactly the one the path names, opened by its "\\?\" form (a trailing dot or blank kept, a
  // name like "aux.exe" a file, no 260-unit limit); the url, the header and the log keep the
  // path and its name as given.
  virtual int __stdcall UploadFile(const wchar_t* pszPath, int nFlags) = 0;
  // Slot 1: the HTTP status of the last try of the last file, or 0 when none came.
  virtual int __stdcall GetLastStatus() = 0;
  // Slot 2: the WinHTTP or system error of the last try of the last file, or 0.
  virtual DWORD __stdcall GetLastErrorCode() = 0;
  // Slot 3: tries made for the last file (0 when nothing was sent).
  virtual int __stdcall GetLastTries() = 0;
  // Slot 4: 1 when the settings name a usable url, else 0.
  virtual int __stdcall IsConfigured() = 0;
  // Slot 5: called with 0 before each file; clears what the slots 1 to 3 report and a cancel
  // given before. With QUPLOAD_RESET_CANCEL, from any thread: the try in flight ends at once, no
  // further try is made, and this file and every one given after it, until the next Reset(0),
  // return QUPLOAD_CANCELLED, logged "cancelled" (it was under way) or "not sent (cancelled)".
  // Any other value changes nothing and gives QUPLOAD_INVALID_ARG.
  virtual int __stdcall Reset(int nFlags) = 0;

 protected:
  ~IQUploadFile3() = default;
};

// The export. Stores the object in *ppObject and returns S_OK for IID_IQUploadFile3; for any other
// identifier stores null and returns E_NOINTERFACE. E_POINTER for a null argument.
extern "C" HRESULT __stdcall CreateUploadFileObject(const IID* pIid, void** ppObject);
using PFN_CreateUploadFileObject = HRESULT(__stdcall*)(const IID* pIid, void** ppObject);
