// Prints the memory of every running process with the given image name as
// Windows itself reports it (GetProcessMemoryInfo): one line per process,
// "<pid> <working set KiB> <private bytes KiB>". Run under Wine by
// bench_wine_window, which has no other way to ask for the Windows figures.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: bench_process_memory <image name, e.g. rozivoveru.exe>\n");
    return 2;
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int found = 0;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, argv[1]) != 0) continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
    if (!p) continue;
    PROCESS_MEMORY_COUNTERS_EX m{};
    m.cb = sizeof m;
    if (GetProcessMemoryInfo(p, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m)) {
      std::printf("%lu %llu %llu\n", static_cast<unsigned long>(e.th32ProcessID),
                  static_cast<unsigned long long>(m.WorkingSetSize / 1024),
                  static_cast<unsigned long long>(m.PrivateUsage / 1024));
      ++found;
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return found ? 0 : 1;
}
