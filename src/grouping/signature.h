// A crash's signature: the same text for the same bug on every machine, so that crashes of one
// bug can be grouped across machines on the share.
//
// The canonical text is "v1", then the webhook URL the message goes to, then the first
// `frames` frames of the call stack that are not skipped, each on a line of its own as
// module!function: the module in lower case; addresses ("0x..."), offsets ("+0x..."), the
// " [file:line]" part, parameter lists "(...)" and template arguments "<...>" removed. A frame
// without "module!" is its text up to " [", with the same removals. The lines are joined with
// "\n", with no line feed after the last one. The signature is the 64-bit FNV-1a hash of that
// text, written as 16 lowercase hex digits.
//
//   v1
//   https://hooks.example/services/T/B/X
//   game!Actor::Tick
//   game!World::Tick
//
// The canonical text holds the webhook URL, a secret: it is hashed, never shown, logged or
// stored. Only the signature is.
//
// The call stack is taken as the message carries it (CrashInfo::Callstack): at most ten lines,
// backslashes doubled, a line cut at its end may end in "…", the first line may be empty. Each
// line is trimmed of blanks and a carriage return; a blank line is no frame.
//
// How a frame is read (CanonicalFrame), in this order:
//   1. Everything from the first " [" on goes (the file and line), then a "…" that ends it.
//   2. The module is the text before the first '!' when that text is not empty, is not the
//      word "operator", and holds no blank, ':', '(', ')', '<', '>', '[' or ']' (so that
//      "Vec::operator!=" and "operator!()" have none). It is written in lower case.
//   3. In the rest, the function, balanced "(...)" and "<...>" groups go, nested ones with them;
//      an opening bracket never closed (a line cut short) goes with everything after it. A ')'
//      or '>' that closes nothing stays. The operator after the word "operator" is not a
//      bracket: "()" right after it, or else its run of the characters "<>=!+-*/%^&|~,[]", stays
//      as written.
//   4. Offsets ("+0x1f") and addresses ("0x7ff6a1b2", where "0x" does not follow a letter, digit
//      or '_') go, with their hex digits; then the blanks at either end.
//   5. A frame with no function left (a bare address, "Game!0x7ff6a1b2") is no frame: it names
//      nothing the same bug has in common on every machine.
// Examples:
//   "Game!Actor::Tick() [C:\\Src\\Game\\Actor.cpp:42]"   => "game!Actor::Tick"
//   "Engine!List<Item>::Add(Item const&)+0x1f [C:\\x:1]" => "engine!List::Add"
//   "Engine!Map<K, List<V>>::Find(K const&)"             => "engine!Map::Find"
//   "Game!(anonymous namespace)::Run()"                  => "game!::Run"
//   "Game!Less::operator()(int, int)"                    => "game!Less::operator()"
//   "Game!operator<(Item const&, Item const&)"           => "game!operator<"
//   "Game!Stream::operator<<<Item>(Item)"                => "game!Stream::operator<<<Item>"
//   "Game::Tick() & more"                                => "Game::Tick & more"
//   "Game!Actor::Fire(int, fl…"                          => "game!Actor::Fire"
//   "0x00007ff6a1b2c3d4", "Game!0x00007ff6a1b2c3d4", ""  => ""
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashreport::grouping {

// The skipped modules when group_skip_frames is not set.
inline constexpr std::string_view kDefaultSkipFrames =
    "ntdll,kernelbase,kernel32,ucrtbase*,vcruntime*,msvcp*,msvcrt";

// One frame of the call stack as the canonical text gives it; "" when no function is left of it
// (see the rules above).
//   "Game!Actor::Tick(float) [C:\\Src\\Game\\Actor.cpp:42]" => "game!Actor::Tick"
//   "Game!List<Item>::Add+0x1f" => "game!List::Add"
std::string CanonicalFrame(std::string_view frame);

// The module of a frame, as written ("" for a frame without "module!"), blanks before it
// ignored.
//   "Game!Actor::Tick()" => "Game", "Vec::operator!=(Vec)" => "", "0x7ff6a1b2" => ""
std::string_view FrameModule(std::string_view frame);

// Whether `module` matches one of the comma-separated names in `skip` ('*' matches any run of
// characters; ASCII letters match whatever their case; blanks around each name are ignored;
// an empty name matches nothing).
//   ("NTDLL", "ntdll,kernel32") => true, ("ucrtbased", "ucrtbase*") => true,
//   ("ntdll2", "ntdll") => false, ("Game", "") => false
bool ModuleSkipped(std::string_view module, std::string_view skip);

// The canonical text for a message to `webhook_url` about `callstack` (the call stack as the
// message carries it, one frame a line); nothing when no frame is left to count. A frame without
// a module is never skipped. Nothing, too, when `frames` is below 1.
std::optional<std::string> CanonicalText(std::string_view webhook_url, std::string_view callstack,
                                         int frames, std::string_view skip);

// FNV-1a, 64 bits: offset basis 0xcbf29ce484222325, prime 0x100000001b3, over the bytes.
//   "" => 0xcbf29ce484222325, "a" => 0xaf63dc4c8601ec8c
std::uint64_t Fnv1a64(std::string_view text);

// 16 lowercase hex digits: 0xaf63dc4c8601ec8c => "af63dc4c8601ec8c", 1 => "0000000000000001".
std::string Hex16(std::uint64_t value);

// The signature: Hex16(Fnv1a64(CanonicalText(...))); nothing when there is no canonical text.
std::optional<std::string> Signature(std::string_view webhook_url, std::string_view callstack,
                                     int frames, std::string_view skip);

// The first frame that counts (not skipped, with a function left) of `callstack`, as written
// (trimmed of blanks), for listings and roll-ups; "" when none.
std::string TopFrame(std::string_view callstack, std::string_view skip);

}  // namespace crashreport::grouping
