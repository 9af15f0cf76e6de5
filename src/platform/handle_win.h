// Owners of Windows kernel handles, so that every handle a function opens is closed on each of
// its ways out:
//   win::ScopedHandle file(::CreateFileW(...));
//   if (file.get() == INVALID_HANDLE_VALUE) return ...;  // nothing to close
#pragma once

#include <windows.h>

#include <memory>

namespace platform::win {

// Closes a handle from CreateFileW, CreateProcessW and the like; an empty handle (nullptr or
// INVALID_HANDLE_VALUE, as the functions that open one report a failure) is left alone.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace platform::win
