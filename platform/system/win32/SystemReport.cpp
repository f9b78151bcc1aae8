/*
 * Builds the text lines of a system report, each section a list of strings framed by "===" header
 * and footer lines. Helpers in the unnamed namespace read what the usual calls do not give: the
 * unmasked version and a Wine marker from ntdll exports, processor details from the registry, and
 * a label for the architecture code. The three public functions then format the operating system,
 * processor, and memory and disk sections. A value that cannot be read shortens or drops its line
 * rather than failing the report.
 */
#include "platform/system/SystemReport.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/system/win32/WideText.h"

namespace {
std::string megabytes(unsigned long long bytes) {
  // Integer division truncates: 1,572,864 bytes gives "1 MB", and anything under 1,048,576 bytes
  // gives "0 MB".
  return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// GetVersionEx answers what the manifest allows; ntdll tells the truth.
bool RealVersion(OSVERSIONINFOEXW& v) {
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto fn = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  v = {};
  // The size must be set before the call, and it names the extended struct, so wProductType, which
  // DescribeOperatingSystem reads, is filled in too.
  v.dwOSVersionInfoSize = sizeof v;
  // A zero status is success; a missing export also yields false, and DescribeOperatingSystem then
  // leaves out its version and type lines.
  return fn && fn(&v) == 0;
}

// Wine says so through ntdll; worth a line, as it explains odd behaviour.
std::string WineVersion() {
  using WineVersionFn = const char*(CDECL*)();
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return {};
  auto fn = reinterpret_cast<WineVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  // An empty string, as when the export is absent, makes DescribeOperatingSystem skip its Wine
  // line.
  return fn ? fn() : "";
}

// Not every machine (nor Wine) fills these in; a missing one leaves its line short.
std::string ProcessorValue(const wchar_t* name) {
  const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  DWORD type = 0;
  wchar_t text[256] = {};
  // The buffer is zeroed and the size, in bytes, stops one wchar_t short (510 of 512), so the last
  // character stays zero and the text is always terminated.
  DWORD size = sizeof text - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, text,
                     &size) != ERROR_SUCCESS)
    return {};
  // A value stored as a number arrives as raw bytes in the same buffer and is printed in decimal.
  if (type == REG_DWORD) {
    DWORD value = 0;
    std::memcpy(&value, text, sizeof value);
    return std::to_string(value);
  }
  return Utf8FromWide(text);
}

std::string Architecture(WORD a) {
  switch (a) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    default:
      // Any other architecture code is shown as its number.
      return std::to_string(a);
  }
}
}  // namespace

std::vector<std::string> DescribeOperatingSystem() {
  std::vector<std::string> out{"=== Operating system ==="};
  out.push_back("Platform: Windows NT");
  OSVERSIONINFOEXW v{};
  if (RealVersion(v)) {
    out.push_back("Version: " + std::to_string(v.dwMajorVersion) + "." +
                  std::to_string(v.dwMinorVersion) + " build " + std::to_string(v.dwBuildNumber) +
                  (v.szCSDVersion[0] ? " " + Utf8FromWide(v.szCSDVersion) : std::string()));
    out.push_back(std::string("Type: ") +
                  (v.wProductType == VER_NT_WORKSTATION ? "workstation" : "server"));
  }
  if (const std::string wine = WineVersion(); !wine.empty()) out.push_back("Wine: " + wine);
  out.push_back("========================");
  return out;
}

std::vector<std::string> DescribeProcessor() {
  std::vector<std::string> out{"=== Processor ==="};
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  out.push_back("Architecture: " + Architecture(si.wProcessorArchitecture));
  out.push_back("Vendor: " + ProcessorValue(L"VendorIdentifier"));
  out.push_back("Count: " + std::to_string(si.dwNumberOfProcessors));
  out.push_back("Type: " + ProcessorValue(L"ProcessorNameString"));
  out.push_back("Level: " + std::to_string(si.wProcessorLevel) + ", revision " +
                std::to_string(si.wProcessorRevision));
  out.push_back("Speed: " + ProcessorValue(L"~MHz") + " MHz");
  out.push_back("Page size: " + std::to_string(si.dwPageSize));
  char range[64];
  std::snprintf(range, sizeof range, "Address range: %p - %p", si.lpMinimumApplicationAddress,
                si.lpMaximumApplicationAddress);
  out.push_back(range);
  out.push_back("=================");
  return out;
}

std::vector<std::string> DescribeMemory(const std::string& folder) {
  std::vector<std::string> out{"=== Memory ==="};
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  // dwLength must be set first; when the call fails the four memory lines are left out, though the
  // disk line may still appear.
  if (::GlobalMemoryStatusEx(&m)) {
    out.push_back("Physical memory: " + megabytes(m.ullTotalPhys) + ", available " +
                  megabytes(m.ullAvailPhys));
    out.push_back("Memory load: " + std::to_string(m.dwMemoryLoad) + " %");
    out.push_back("Page file: " + megabytes(m.ullTotalPageFile) + ", free " +
                  megabytes(m.ullAvailPageFile));
    out.push_back("Virtual memory: " + megabytes(m.ullTotalVirtual) + ", free " +
                  megabytes(m.ullAvailVirtual));
  }
  ULARGE_INTEGER freeToUs{}, total{}, free{};
  // freeToUs, shown as free, is the space open to this caller, which quotas can make smaller than
  // the volume's free space.
  if (::GetDiskFreeSpaceExW(WideFromUtf8(folder).c_str(), &freeToUs, &total, &free))
    out.push_back("Disk size: " + megabytes(total.QuadPart) + ", free " +
                  megabytes(freeToUs.QuadPart));
  out.push_back("==============");
  return out;
}
