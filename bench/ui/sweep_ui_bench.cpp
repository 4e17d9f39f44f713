// The main window under a sweep's notifications: 100,000 files with 5,000 detections fed into the
// window's notification queue by a worker, as the sweeping worker would (current file, detection
// every 20th file, progress, then finished). Measured on the window thread:
//   - the time from the worker's last file to the window's finished state;
//   - the longest single message handling (nothing else can happen meanwhile);
//   - the latency of probe messages posted every 5 ms by another thread (what a click would
//     wait), against the same probes on the idle window (baseline, same run).
// Two feeding speeds: full speed (the worst case), and 20,000 files/s (several sweeping threads
// under Wine reach about that).
// Run from a folder holding the output folder's components (bench/ui/run makes one).
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "main_dlg.h"

namespace {

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
double Ms(LONGLONG llTicks) {
    static const double dFreq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return llTicks * 1000.0 / dFreq;
}

class CBenchDlg : public CMainDlg {
public:
    int ShowMessageBox(const wchar_t* pszText, const wchar_t*, UINT) override {
        std::fwprintf(stderr, L"(message box: %ls)\n", pszText);
        return IDOK;
    }
};

constexpr UINT WM_BENCH_PROBE = WM_APP + 0x400;

struct CLoopFigures {
    double dWorstDispatchMs = 0;
    double dWorstProbeMs = 0;
    double dMedianProbeMs = 0;
    size_t nMessages = 0;
};

// Pumps until bDone() or the deadline; a thread posts probes every 5 ms meanwhile.
CLoopFigures RunLoop(const std::function<bool()>& bDone, DWORD nLimitMs) {
    static LPARAM s_nGeneration = 0;
    const LPARAM nGeneration = ++s_nGeneration;  // probes left over from an earlier loop are skipped
    CLoopFigures fig;
    const DWORD dwThread = GetCurrentThreadId();
    std::atomic<bool> bStop{false};
    std::vector<LONGLONG> aPosted(20000, 0);
    std::atomic<int> nPosted{0};
    std::thread prober([&] {
        while (!bStop) {
            int n = nPosted.load();
            if (n >= static_cast<int>(aPosted.size())) break;
            aPosted[n] = Now();
            nPosted = n + 1;
            PostThreadMessageW(dwThread, WM_BENCH_PROBE, n, nGeneration);
            Sleep(5);
        }
    });
    std::vector<double> aProbeMs;
    const ULONGLONG ullEnd = GetTickCount64() + nLimitMs;
    while (!bDone() && GetTickCount64() < ullEnd) {
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
            continue;
        }
        if (msg.message == WM_BENCH_PROBE && msg.hwnd == nullptr) {
            if (msg.lParam == nGeneration) aProbeMs.push_back(Ms(Now() - aPosted[msg.wParam]));
            continue;
        }
        const LONGLONG llStart = Now();
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        fig.dWorstDispatchMs = std::max(fig.dWorstDispatchMs, Ms(Now() - llStart));
        ++fig.nMessages;
    }
    bStop = true;
    prober.join();
    std::sort(aProbeMs.begin(), aProbeMs.end());
    if (!aProbeMs.empty()) {
        fig.dWorstProbeMs = aProbeMs.back();
        fig.dMedianProbeMs = aProbeMs[aProbeMs.size() / 2];
    }
    return fig;
}

void Push(CNotifyQueue& q, UINT nCode, const std::wstring& str) {
    q.PushString(nCode, str.c_str(), str.size());
}

void RunSweep(CBenchDlg& dlg, const char* pszName, int nFiles, int nEvery, int nFilesPerSecond, const CLoopFigures& idle) {
    dlg.m_wndList.DeleteAllItems();
    g_bThreatFound = 0;
    dlg.SetScanUIState(SCAN_UI_SCANNING);
    std::atomic<LONGLONG> llLastFile{0};
    std::atomic<bool> bFed{false};
    std::thread worker([&] {
        const LONGLONG llStart = Now();
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        for (int i = 0; i < nFiles; ++i) {
            wchar_t szShort[64];
            swprintf(szShort, 64, L"C:\\SWEEP~1\\DIR%03d\\F%06d.BIN", i / 1000, i);
            Push(dlg.m_notifyQueue, SN_CURRENT_FILE, szShort);
            if (i % nEvery == 0) {
                Push(dlg.m_notifyQueue, SN_DETECTION,
                     L"检测到威胁，文件路径【C:\\sweep\\dir" + std::to_wstring(i / 1000) + L"\\f" + std::to_wstring(i) +
                         L".bin】，病毒名【APT.Sample.Hash】");
            }
            dlg.m_notifyQueue.Push(SN_PROGRESS, static_cast<WPARAM>((i + 1) * 100ULL / nFiles));
            if (nFilesPerSecond) {
                // Paced: wait (spinning on the clock) for this file's slot.
                const LONGLONG llDue = llStart + f.QuadPart * (i + 1) / nFilesPerSecond;
                while (Now() < llDue) std::this_thread::yield();
            }
        }
        llLastFile = Now();
        dlg.m_notifyQueue.Push(SN_FINISHED, SCAN_UI_FINISHED);
        bFed = true;
    });
    const LONGLONG llBegin = Now();
    LONGLONG llFinished = 0;
    const CLoopFigures fig = RunLoop([&] {
        if (bFed && dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%") {
            llFinished = Now();
            return true;
        }
        return false;
    }, 300000);
    worker.join();
    if (!llFinished) llFinished = Now();
    std::printf("%s: %d files, %d detections fed in %.0f ms\n", pszName, nFiles, (nFiles + nEvery - 1) / nEvery,
                Ms(llLastFile - llBegin));
    std::printf("  last file -> finished state       : %.1f ms\n", Ms(llFinished - llLastFile));
    std::printf("  rows %d, checked %d, status text %s\n", dlg.m_wndList.GetItemCount(), dlg.m_wndList.GetCheckedCount(),
                dlg.GetItemText(IDC_MAIN_STATUS_TEXT) == BkString::Get(133) ? "133 (found)" : "not 133");
    std::printf("  longest message handling          : %.1f ms (%zu messages)\n", fig.dWorstDispatchMs, fig.nMessages);
    std::printf("  probe latency median / worst      : %.2f / %.1f ms (idle window: %.2f / %.1f ms; worst ratio %.1f)\n",
                fig.dMedianProbeMs, fig.dWorstProbeMs, idle.dMedianProbeMs, idle.dWorstProbeMs,
                idle.dWorstProbeMs > 0 ? fig.dWorstProbeMs / idle.dWorstProbeMs : 0.0);
}

}  // namespace

int main() {
    CBenchDlg dlg;
    if (!dlg.Create(nullptr, TRUE)) {
        std::printf("the main window could not be created (run from a folder with the program's components)\n");
        return 1;
    }
    // Let the window settle, then the idle baseline.
    RunLoop([] { return false; }, 300);
    const CLoopFigures idle = RunLoop([] { return false; }, 1000);
    RunSweep(dlg, "full speed", 100000, 20, 0, idle);
    RunSweep(dlg, "20,000 files/s", 100000, 20, 20000, idle);
    dlg.DestroyWindow();
    return 0;
}
