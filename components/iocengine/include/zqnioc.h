// zqnioc.h - the binary interface of the IOC engine library "ZQNIOC.so".
//
// One header for both sides: the engine exports these five entry points (plain names, through a
// .def file) and the program binds them at run time with GetProcAddress. Every record is packed,
// 32-bit integers and 4-byte pointers: the library and the program are 32-bit Windows modules.
//
// Threads: ZQN_IOC_InitInstance and ZQN_IOC_Release may be called on any thread; ZQN_IOC_Scan runs
// on a thread other than the one that initialised the instance, and calls the callback on the
// calling thread before it returns. The two query functions are only valid inside the callback,
// for the report id it was given. Several instances may exist at once.
//
// Every call returns an int32 status: IOC_OK (0) or one of the IOC_E_* codes below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define ZQNIOC_CALL __stdcall
#else
#define ZQNIOC_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Target kinds (IocTarget::kind).
enum {
  IOC_KIND_IP = 1,      // data points to an IocIpPair
  IOC_KIND_HASH = 2,    // a file: data = its contents, name = its full path (ANSI code page)
  IOC_KIND_DOMAIN = 4,  // data points to a NUL-terminated host name
  IOC_KIND_URI = 8,     // data points to a NUL-terminated URI
};

// Report queries. Ints through ZQN_IOC_QueryReportInt, texts through ZQN_IOC_QueryReportStr (the
// other function answers IOC_E_QUERY). For the sid-0 "nothing matched" report every int is 0 and
// every text null. Texts are UTF-8, NUL-terminated and owned by the engine; copy what you keep:
// IOC_REPORT_NAME lives until the instance is released, the others until the callback returns.
enum {
  IOC_REPORT_SID = 1,    // int32: above 0 when an indicator matched (its signature id), else 0
  IOC_REPORT_EXTRA = 2,  // int32: the matched indicator's kind code (see IOC_IND_*), 0 if none
  IOC_REPORT_NAME = 3,   // const char*: threat name, may be null
  // Where the match came from (a sid only numbers the indicators of one list of feeds):
  IOC_REPORT_VALUE = 4,  // const char*: the matched indicator as the feed gave it, normalised: a
                         // digest in lower-case hex; a file name or path pattern as written
                         // ("%APPDATA%\upd.exe", "*.scr"); a host in lower case; a URL with its
                         // scheme and host in lower case ("http://a.example/x"; without a scheme
                         // where the feed gave none: "203.0.113.7/x.exe"); an address, block or
                         // address with port ("203.0.113.7", "10.1.0.0/16", "192.0.2.7:443").
                         // A partial indicator (OpenIOC contains, starts-with, ends-with) gives
                         // its part.
  IOC_REPORT_FEED = 5,   // const char*: the feed file: its name in the feed folder it was found
                         // in ("list.txt"), or the entry of config.ini's feeds= that named the
                         // file itself ("extra\apt.txt", or a full path where that is what it says)
  IOC_REPORT_LINE = 6,   // int32: the line of the feed it is on (1-based; for STIX, MISP and
                         // OpenIOC the line of its object, as far as known), 0 when unknown
  IOC_REPORT_OBJECT = 7, // const char*: the feed's id of the object it comes from: a STIX
                         // indicator's id, a MISP attribute's uuid (else its object's or event's),
                         // an OpenIOC IndicatorItem's id (else the document's); null for plain
                         // lists and CSV, and where the feed gives none
};

// Kinds of the matched indicator (IOC_REPORT_EXTRA).
enum {
  IOC_IND_MD5 = 1,
  IOC_IND_SHA1 = 2,
  IOC_IND_SHA256 = 3,
  IOC_IND_FILENAME = 4,  // a file name or path pattern
  IOC_IND_DOMAIN = 5,
  IOC_IND_URL = 6,
  IOC_IND_IPV4 = 7,      // an address, address:port or CIDR block
};

// Status codes.
enum {
  IOC_OK = 0,
  IOC_E_ARGUMENT = 1,          // a null or invalid argument
  IOC_E_INSTANCE = 2,          // unknown or released instance
  IOC_E_CONFIG_UNREADABLE = 3, // the config.ini given cannot be read
  IOC_E_NO_FEED = 4,           // no feed file found where the settings point
  IOC_E_FEED_UNREADABLE = 5,   // a feed file exists but cannot be read
  IOC_E_FEED_MALFORMED = 6,    // a feed file cannot be parsed in any supported format
  IOC_E_NO_INDICATOR = 7,      // the feeds loaded, but hold no usable indicator
  IOC_E_REPORT = 8,            // unknown report id (or queried outside its callback)
  IOC_E_QUERY = 9,             // unknown query id
  IOC_E_MEMORY = 10,           // out of memory
  IOC_E_INTERNAL = 11,         // anything else
};

#pragma pack(push, 1)

typedef struct IocIpPair {
  uint32_t srcAddr;  // IPv4, host byte order (1.2.3.4 is 0x01020304)
  uint32_t dstAddr;
  uint16_t srcPort;
  uint16_t dstPort;
} IocIpPair;

#define IOC_NAME_SIZE 4096

typedef struct IocTarget {
  int32_t version;   // always 1
  int32_t kind;      // IOC_KIND_*
  uint32_t length;   // bytes of data (kind 2); 0 for the text kinds
  const void* data;
  char name[IOC_NAME_SIZE];  // NUL-terminated, the thread's ANSI code page
} IocTarget;

typedef int32_t(ZQNIOC_CALL* PFN_ZQN_IOC_QueryReportInt)(int32_t instance, int32_t reportId,
                                                         int32_t queryId, int32_t* value);
typedef int32_t(ZQNIOC_CALL* PFN_ZQN_IOC_QueryReportStr)(int32_t instance, int32_t reportId,
                                                         int32_t queryId, const char** value);

typedef struct IocCallbackContext {
  int32_t instance;
  void* owner;  // the caller's object, passed back untouched
  PFN_ZQN_IOC_QueryReportInt queryInt;
  PFN_ZQN_IOC_QueryReportStr queryStr;
} IocCallbackContext;

// Called once per report, on the scanning thread, before ZQN_IOC_Scan returns. The record has the
// IocTarget layout (for a file: the same name); report ids are positive. The result is ignored.
typedef int32_t(ZQNIOC_CALL* PFN_IocReport)(const IocTarget* target, int32_t reportId,
                                            IocCallbackContext* context);

typedef struct IocCallback {
  PFN_IocReport function;
  IocCallbackContext* context;
} IocCallback;

#pragma pack(pop)

typedef int32_t(ZQNIOC_CALL* PFN_ZQN_IOC_InitInstance)(const char* configPath, int32_t* instance);
typedef int32_t(ZQNIOC_CALL* PFN_ZQN_IOC_Release)(int32_t instance);
typedef int32_t(ZQNIOC_CALL* PFN_ZQN_IOC_Scan)(int32_t instance, const IocTarget* target,
                                               const IocCallback* callback);

#if defined(_WIN32) && !defined(_WIN64)
#ifdef __cplusplus
static_assert(sizeof(IocIpPair) == 12, "IocIpPair");
static_assert(offsetof(IocIpPair, dstAddr) == 4 && offsetof(IocIpPair, srcPort) == 8 &&
              offsetof(IocIpPair, dstPort) == 10, "IocIpPair layout");
static_assert(sizeof(IocTarget) == 4112, "IocTarget");
static_assert(offsetof(IocTarget, kind) == 4 && offsetof(IocTarget, length) == 8 &&
              offsetof(IocTarget, data) == 12 && offsetof(IocTarget, name) == 16, "IocTarget layout");
static_assert(sizeof(IocCallbackContext) == 16, "IocCallbackContext");
static_assert(offsetof(IocCallbackContext, owner) == 4 &&
              offsetof(IocCallbackContext, queryInt) == 8 &&
              offsetof(IocCallbackContext, queryStr) == 12, "IocCallbackContext layout");
static_assert(sizeof(IocCallback) == 8 && offsetof(IocCallback, context) == 4, "IocCallback");
#endif
#endif

#ifdef ZQNIOC_BUILDING
__declspec(dllexport) int32_t ZQNIOC_CALL ZQN_IOC_InitInstance(const char* configPath, int32_t* instance);
__declspec(dllexport) int32_t ZQNIOC_CALL ZQN_IOC_Release(int32_t instance);
__declspec(dllexport) int32_t ZQNIOC_CALL ZQN_IOC_Scan(int32_t instance, const IocTarget* target,
                                                     const IocCallback* callback);
__declspec(dllexport) int32_t ZQNIOC_CALL ZQN_IOC_QueryReportInt(int32_t instance, int32_t reportId,
                                                               int32_t queryId, int32_t* value);
__declspec(dllexport) int32_t ZQNIOC_CALL ZQN_IOC_QueryReportStr(int32_t instance, int32_t reportId,
                                                               int32_t queryId, const char** value);
#endif

// Names a status code, for messages and logs ("feed malformed"); never null.
static inline const char* ZQN_IOC_StatusText(int32_t status) {
  switch (status) {
    case IOC_OK: return "ok";
    case IOC_E_ARGUMENT: return "invalid argument";
    case IOC_E_INSTANCE: return "unknown engine instance";
    case IOC_E_CONFIG_UNREADABLE: return "config unreadable";
    case IOC_E_NO_FEED: return "no feed found";
    case IOC_E_FEED_UNREADABLE: return "feed unreadable";
    case IOC_E_FEED_MALFORMED: return "feed malformed";
    case IOC_E_NO_INDICATOR: return "no indicator loaded";
    case IOC_E_REPORT: return "unknown report";
    case IOC_E_QUERY: return "unknown query";
    case IOC_E_MEMORY: return "out of memory";
    default: return "internal error";
  }
}

#ifdef __cplusplus
}
#endif
