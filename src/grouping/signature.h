// A crash's signature: the same text for the same bug on every machine, so that crashes of one
// bug can be grouped across machines on the share.
//
// The canonical text is "v1", then the webhook URL the message goes to, then the first
// `frames` frames of the call stack that are not skipped, each on a line of its own as
// module!function: the module in lower case; addresses ("0x..."), offsets ("+0x..."), the
// " [file:line]" part, parameter lists "(...)" and template arguments "<...>" removed. A frame
// without "module!" is its text up to " [", with the same removals. The signature is the 64-bit
// FNV-1a hash of that text, written as 16 lowercase hex digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashreport::grouping {

// The skipped modules when group_skip_frames is not set.
inline constexpr std::string_view kDefaultSkipFrames =
    "ntdll,kernelbase,kernel32,ucrtbase*,vcruntime*,msvcp*,msvcrt";

// One frame of the call stack as the canonical text gives it; "" when nothing is left of it.
//   "Game!Actor::Tick(float) [C:\\Src\\Game\\Actor.cpp:42]" => "game!Actor::Tick"
//   "Game!List<Item>::Add+0x1f" => "game!List::Add"
std::string CanonicalFrame(std::string_view frame);

// The module of a frame, as written ("" for a frame without "module!").
std::string_view FrameModule(std::string_view frame);

// Whether `module` matches one of the comma-separated names in `skip` ('*' matches any run of
// characters; ASCII letters match whatever their case; blanks around each name are ignored).
bool ModuleSkipped(std::string_view module, std::string_view skip);

// The canonical text for a message to `webhook_url` about `callstack` (the call stack as the
// message carries it, one frame a line); nothing when no frame is left to count.
std::optional<std::string> CanonicalText(std::string_view webhook_url, std::string_view callstack,
                                         int frames, std::string_view skip);

std::uint64_t Fnv1a64(std::string_view text);

// 16 lowercase hex digits.
std::string Hex16(std::uint64_t value);

// The signature: Hex16(Fnv1a64(CanonicalText(...))); nothing when there is no canonical text.
std::optional<std::string> Signature(std::string_view webhook_url, std::string_view callstack,
                                     int frames, std::string_view skip);

// The first frame that counts (not skipped) of `callstack`, as written, for listings and roll-ups;
// "" when none.
std::string TopFrame(std::string_view callstack, std::string_view skip);

}  // namespace crashreport::grouping
