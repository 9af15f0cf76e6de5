// The stand-in tool's Windows side: the UTF-16 command line, the NUL device and full 32-bit exit
// statuses.
#include <windows.h>

#include <shellapi.h>  // needs windows.h first
#include <winternl.h>

#include <memory>

#include "standin.h"

namespace standin {
namespace {

std::string Narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size - 1));  // the terminator
  return narrow;
}

// The part of FILE_FS_DEVICE_INFORMATION that is read here.
struct DeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};
constexpr ULONG kDeviceTypeNull = 0x15;  // FILE_DEVICE_NULL

}  // namespace

std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// The NUL device is a character device that is no console; the device type the system reports
// for the handle tells it apart from other character devices, such as a serial port.
bool IsNullDevice(int fd) {
  static constexpr DWORD kWhich[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (fd < 0 || fd > 2) return false;
  HANDLE handle = ::GetStdHandle(kWhich[fd]);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(handle) != FILE_TYPE_CHAR) return false;
  DWORD console_mode = 0;
  if (::GetConsoleMode(handle, &console_mode)) return false;
  IO_STATUS_BLOCK status{};
  DeviceInformation device{};
  if (::NtQueryVolumeInformationFile(handle, &status, &device, sizeof device,
                                     FileFsDeviceInformation) < 0) {
    return false;
  }
  return device.device_type == kDeviceTypeNull;
}

void Exit(unsigned long status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace standin
