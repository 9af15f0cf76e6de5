/*
 * Tests for crash grouping, which turns the call stack text of a report into a canonical text and
 * a 16-digit hex signature. The cases follow each step in turn. CanonicalFrame reduces one frame
 * to its module and function. FrameModule and ModuleSkipped decide which frames the skip list
 * drops. CanonicalText joins "v1", the webhook and up to the asked number of counted frames, and
 * Signature hashes that text with Fnv1a64 and formats it with Hex16. A stack with no countable
 * frame gives no text and no signature.
 */
#include "grouping/signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace crashreport::grouping {
namespace {

// Only fake hosts: nothing is ever sent.
constexpr char kHook[] = "https://hooks.example.invalid/services/T0/B0/X";
// Differs from kHook only in its last two path parts, which is still enough to give another
// signature.
constexpr char kOtherHook[] = "https://hooks.example.invalid/services/T0/B1/Y";

// The call stack of one bug, as the message carries it (backslashes doubled, a first line that
// is empty), on one machine.
constexpr char kStack[] =
    "\n"
    "ntdll!RtlReportException+0x3a [C:\\\\Os\\\\ntdll.c:10]\n"
    "Game!Actor::Tick(float) [C:\\\\Src\\\\Game\\\\Actor.cpp:42]\n"
    "Engine!List<Item>::Add(Item const&)+0x1f [C:\\\\Src\\\\Engine\\\\List.h:88]\n"
    "Engine!Map<Key, List<Value>>::Find(Key const&) [C:\\\\Src\\\\Engine\\\\Map.h:12]\n"
    "Game!World::Tick() [C:\\\\Src\\\\Game\\\\World.cpp:7]\n"
    "Engine!Loop::Run() [C:\\\\Src\\\\Engine\\\\Loop.cpp:3]\n"
    "kernel32!BaseThreadInitThunk+0x14\n"
    "ntdll!RtlUserThreadStart+0x21";

// The expected hashes and hex strings are pinned, so any change to the hash or its formatting
// fails here. Hex16 always writes 16 lowercase digits, padding with zeros, so 1 becomes fifteen
// zeros and a 1.
TEST(SignatureTest, Fnv1a64KnownValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(Hex16(0xaf63dc4c8601ec8cULL), "af63dc4c8601ec8c");
  EXPECT_EQ(Hex16(1), "0000000000000001");
  EXPECT_EQ(Hex16(0), "0000000000000000");
}

// The canonical text and its signature are fixed for "v1": a change here splits every group
// between clients of two versions.
TEST(SignatureTest, FixedCanonicalTextAndValue) {
  // The empty first line is ignored and the default list drops the ntdll frame, so the three
  // counted frames are Actor::Tick, List::Add and Map::Find. Their parameters, offsets, template
  // arguments and file references are gone, and only the module is lowercased.
  const std::optional<std::string> text = CanonicalText(kHook, kStack, 3, kDefaultSkipFrames);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "v1\n"
            "https://hooks.example.invalid/services/T0/B0/X\n"
            "game!Actor::Tick\n"
            "engine!List::Add\n"
            "engine!Map::Find");  // no line feed after the last frame
  // The stack holds only three frames, so a count of 5 takes all of them. The literal pins the
  // output of the whole path from stack text to hex.
  EXPECT_EQ(Signature("https://hooks.example.invalid/services/T0/B0/X",
                      "Game!Actor::Tick()\nGame!World::Tick()\nEngine!Loop::Run()", 5,
                      kDefaultSkipFrames),
            "3556d27f75cb08e3");
}

// The rules shown by these cases: the module before '!' is lowercased and the rest keeps its case.
// Template arguments are removed even when nested, as are parameter lists, +0x offsets, file
// references in brackets, leading blanks and a trailing \r. Operator names keep their symbols.
// Text after the parameter list, such as " const", stays. A frame that is only an address, or
// names no function, gives "".
TEST(SignatureTest, CanonicalFrame) {
  const struct {
    const char* frame;
    const char* want;
  } cases[] = {
      {"Game!Actor::Tick() [C:\\\\Src\\\\Game\\\\Actor.cpp:42]", "game!Actor::Tick"},
      {"Engine!List<Item>::Add(Item const&)+0x1f [C:\\\\x.h:1]", "engine!List::Add"},
      {"Engine!Map<K, List<V>>::Find(K const&)", "engine!Map::Find"},
      {"Game!(anonymous namespace)::Run()", "game!::Run"},
      {"Game!Less::operator()(int, int)", "game!Less::operator()"},
      {"Game!operator<(Item const&, Item const&) [C:\\\\a.cpp:1]", "game!operator<"},
      {"Game!Item::operator<=>(Item const&)", "game!Item::operator<=>"},
      {"Game!Ptr<Item>::operator->()+0x4", "game!Ptr::operator->"},
      {"Game!Table::operator[](int)", "game!Table::operator[]"},
      {"Game!Vec::operator!=(Vec const&)", "game!Vec::operator!="},
      {"Game!Actor::operatorName(int)", "game!Actor::operatorName"},
      {"Game!Actor::operator new(unsigned long)", "game!Actor::operator new"},
      {"Game!Actor::Get() const", "game!Actor::Get const"},
      {"Game!Stream::operator<<<Item>(Item)", "game!Stream::operator<<<Item>"},
      {"GAME.Core!Actor::Tick", "game.core!Actor::Tick"},
      {"Game!Actor::Tick+0x1f", "game!Actor::Tick"},
      {"Game!Actor::Fire(int, fl\xE2\x80\xA6", "game!Actor::Fire"},
      {"Game!Actor::Fire() [C:\\\\Src\\\\Ga\xE2\x80\xA6", "game!Actor::Fire"},
      {"  Game!Actor::Tick()\r", "game!Actor::Tick"},
      {"Vec::operator!=(Vec)", "Vec::operator!="},
      {"Array<Text>::Add() [C:\\\\Src\\\\A.cpp]", "Array::Add"},
      {"Game::Tick() & more", "Game::Tick & more"},
      {"Game!Mix0x12::Run", "game!Mix0x12::Run"},  // not an address: it follows a letter
      {"0x00007ff6a1b2c3d4", ""},
      {"Game!0x00007ff6a1b2c3d4", ""},
      {"Game!0x7ff6a1b2+0x10 [C:\\\\x.cpp:1]", ""},
      {"Game!(int)", ""},
      {"operator!()", "operator!"},
      {"", ""},
      {"  \r", ""},
  };
  // SCOPED_TRACE prints the input frame, so a failure shows which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(CanonicalFrame(c.frame), c.want);
  }
}

// A '!' counts as the module separator only ahead of the function name. A '!' at the start, inside
// an operator name or in a file reference gives no module, and leading blanks are trimmed.
TEST(SignatureTest, FrameModule) {
  EXPECT_EQ(FrameModule("Game!Actor::Tick()"), "Game");
  EXPECT_EQ(FrameModule("  ucrtbase!abort+0x4e"), "ucrtbase");
  EXPECT_EQ(FrameModule("Vec::operator!=(Vec)"), "");
  EXPECT_EQ(FrameModule("operator!()"), "");
  EXPECT_EQ(FrameModule("!Tick"), "");
  EXPECT_EQ(FrameModule("0x00007ff6a1b2c3d4"), "");
  EXPECT_EQ(FrameModule("Game::Tick() [C:\\\\a!b.cpp:1]"), "");
}

// The skip list is comma-separated. Blanks around each entry are trimmed and empty entries are
// ignored. Matching ignores case and must cover the whole name, so "msvcrt2" is not "msvcrt". '*'
// matches any run of characters, even an empty one. "Core-Gam" fails "core*game*" because "game"
// never appears in it.
TEST(SignatureTest, ModuleSkipped) {
  const struct {
    const char* module;
    std::string_view skip;
    bool want;
  } cases[] = {
      {"ntdll", kDefaultSkipFrames, true},
      {"NTDLL", kDefaultSkipFrames, true},
      {"KernelBase", kDefaultSkipFrames, true},
      {"ucrtbase", kDefaultSkipFrames, true},
      {"ucrtbased", kDefaultSkipFrames, true},
      {"VCRUNTIME140_1", kDefaultSkipFrames, true},
      {"msvcp140", kDefaultSkipFrames, true},
      {"msvcrt", kDefaultSkipFrames, true},
      {"msvcrt2", kDefaultSkipFrames, false},
      {"ntdll2", kDefaultSkipFrames, false},
      {"Game", kDefaultSkipFrames, false},
      {"Game", "", false},
      {"Game", " , ,", false},
      {"Game", " engine , GAME ", true},
      {"GameCore", "game*", true},
      {"CoreGame", "*game", true},
      {"Core-Game-x", "core*game*", true},
      {"Core-Gam", "core*game*", false},
      {"anything", "*", true},
  };
  for (const auto& c : cases) {
    // The trace shows both the module and the list, since the same module appears with several
    // lists.
    SCOPED_TRACE(std::string(c.module) + " in \"" + std::string(c.skip) + "\"");
    EXPECT_EQ(ModuleSkipped(c.module, c.skip), c.want);
  }
}

// The same bug on other machines and builds: one signature.
TEST(SignatureTest, TheSameBugGivesOneSignature) {
  // With the default list and a count of 5, the counted frames are Actor::Tick, List::Add,
  // Map::Find, World::Tick and Loop::Run. The kernel32 and ntdll frames after them are skipped.
  const std::optional<std::string> want = Signature(kHook, kStack, 5, kDefaultSkipFrames);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 16u);
  // Each stack changes only what canonicalization or skipping throws away. The first changes
  // addresses and paths, the second drops the leading ntdll frame and changes parameters, template
  // arguments and module case, and the third adds skipped frames, CRLF blank lines, a bare address
  // and a sixth frame past the count.
  const struct {
    const char* name;
    const char* stack;
  } cases[] = {
      {"other addresses, offsets, lines and files",
       "\n"
       "ntdll!RtlReportException+0x77 [D:\\\\Os\\\\ntdll.c:99]\n"
       "Game!Actor::Tick(float) [D:\\\\Build\\\\Game\\\\Actor.cpp:45]\n"
       "Engine!List<Item>::Add(Item const&)+0x2b [D:\\\\Build\\\\Engine\\\\List.h:90]\n"
       "Engine!Map<Key, List<Value>>::Find(Key const&) [D:\\\\Build\\\\Engine\\\\Map.h:13]\n"
       "Game!World::Tick() [D:\\\\Build\\\\Game\\\\World.cpp:9]\n"
       "Engine!Loop::Run() [D:\\\\Build\\\\Engine\\\\Loop.cpp:3]"},
      {"other parameters, template arguments and module case",
       "GAME!Actor::Tick(double)\n"
       "engine!List<Other, Alloc<Other>>::Add(Other&&)\n"
       "Engine!Map<int, List<int>>::Find(int)\n"
       "Game!World::Tick(World*)\n"
       "Engine!Loop::Run(void)"},
      {"other skipped frames, blank lines, carriage returns and more frames after the fifth",
       "KERNELBASE!RaiseException+0x69\r\n"
       "\r\n"
       "ucrtbase!abort+0x4e\r\n"
       "Game!Actor::Tick(float)\r\n"
       "0x00007ff6a1b2c3d4\r\n"
       "Engine!List<Item>::Add(Item const&)\r\n"
       "Engine!Map<Key, List<Value>>::Find(Key const&)\r\n"
       "Game!World::Tick()\r\n"
       "Engine!Loop::Run()\r\n"
       "Game!Main()\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a missing signature would also fail the comparison.
    EXPECT_EQ(Signature(kHook, c.stack, 5, kDefaultSkipFrames), want);
  }
}

// What makes another signature: another function, another webhook, another frame count.
TEST(SignatureTest, AnotherBugOrChannelGivesAnotherSignature) {
  const std::optional<std::string> base = Signature(kHook, kStack, 5, kDefaultSkipFrames);
  ASSERT_TRUE(base);
  // Each case changes one input from the base. Map<K, V> in place of Map<Key, List<Value>> is no
  // change, because template arguments are removed. With no skip list, the ntdll frame enters
  // first and pushes Loop::Run out of the five.
  const struct {
    const char* name;
    const char* hook;
    const char* stack;
    int frames;
    std::string_view skip;
  } cases[] = {
      {"another top function", kHook,
       "Game!Actor::Fire(float)\nEngine!List<Item>::Add(Item const&)\nEngine!Map<K, V>::Find()\n"
       "Game!World::Tick()\nEngine!Loop::Run()",
       5, kDefaultSkipFrames},
      {"another class", kHook,
       "Game!Pawn::Tick(float)\nEngine!List<Item>::Add(Item const&)\nEngine!Map<K, V>::Find()\n"
       "Game!World::Tick()\nEngine!Loop::Run()",
       5, kDefaultSkipFrames},
      {"another module", kHook,
       "Tools!Actor::Tick(float)\nEngine!List<Item>::Add(Item const&)\nEngine!Map<K, V>::Find()\n"
       "Game!World::Tick()\nEngine!Loop::Run()",
       5, kDefaultSkipFrames},
      {"another fifth frame", kHook,
       "Game!Actor::Tick(float)\nEngine!List<Item>::Add(Item const&)\nEngine!Map<K, V>::Find()\n"
       "Game!World::Tick()\nEngine!Loop::Step()",
       5, kDefaultSkipFrames},
      {"another webhook", kOtherHook, kStack, 5, kDefaultSkipFrames},
      {"fewer frames", kHook, kStack, 4, kDefaultSkipFrames},
      {"nothing skipped", kHook, kStack, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = Signature(c.hook, c.stack, c.frames, c.skip);
    ASSERT_TRUE(got);
    // Each case is compared with the base only, not with the other cases.
    EXPECT_NE(*got, *base);
  }
}

// Skipped frames go before counting; frames that name no function are no frames.
TEST(SignatureTest, WhichFramesCount) {
  // "NTDLL, eng*" replaces the default list rather than adding to it, so the kernel32 frame counts
  // here. A frame with no module cannot match even "*".
  const struct {
    const char* name;
    const char* stack;
    int frames;
    std::string_view skip;
    std::optional<std::string> want_frames;  // the canonical text after the webhook's line
  } cases[] = {
      {"the default list", kStack, 2, kDefaultSkipFrames, "game!Actor::Tick\nengine!List::Add"},
      {"every frame, up to the count", kStack, 3, "",
       "ntdll!RtlReportException\ngame!Actor::Tick\nengine!List::Add"},
      {"a list of the user's, wildcards and case", kStack, 3, "NTDLL, eng*",
       "game!Actor::Tick\ngame!World::Tick\nkernel32!BaseThreadInitThunk"},
      {"fewer frames than the count", "Game!A()\nGame!B()", 20, "", "game!A\ngame!B"},
      {"one frame", kStack, 1, kDefaultSkipFrames, "game!Actor::Tick"},
      {"frames without a module are never skipped", "Array<Text>::Add()\nntdll!X", 5, "*",
       "Array::Add"},
      {"no call stack", "", 5, kDefaultSkipFrames, std::nullopt},
      {"blank lines only", "\n \r\n\t\n", 5, kDefaultSkipFrames, std::nullopt},
      {"skipped frames only",
       "ntdll!RtlUserThreadStart+0x21\nKERNEL32!BaseThreadInitThunk+0x14\nucrtbase!abort", 5,
       kDefaultSkipFrames, std::nullopt},
      {"addresses only", "0x00007ff6a1b2c3d4\nGame!0x00007ff6a1b2c3d5", 5, kDefaultSkipFrames,
       std::nullopt},
      {"no frame counted at all", kStack, 0, kDefaultSkipFrames, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> text = CanonicalText(kHook, c.stack, c.frames, c.skip);
    // When no frame counts, both functions must give nullopt. An empty string would still hash to
    // a signature.
    if (!c.want_frames) {
      EXPECT_EQ(text, std::nullopt);
      EXPECT_EQ(Signature(kHook, c.stack, c.frames, c.skip), std::nullopt);
      continue;
    }
    // The expected text is "v1", the webhook and the frames, each on its own line, with no line
    // feed at the end.
    EXPECT_EQ(text, "v1\n" + std::string(kHook) + "\n" + *c.want_frames);
  }
}

// TopFrame returns the first frame that is neither skipped nor a bare address. It is trimmed of
// blanks and \r but otherwise left raw, with its parameters and file reference, and it is "" when
// there is none.
TEST(SignatureTest, TopFrame) {
  EXPECT_EQ(TopFrame(kStack, kDefaultSkipFrames),
            "Game!Actor::Tick(float) [C:\\\\Src\\\\Game\\\\Actor.cpp:42]");
  EXPECT_EQ(TopFrame(kStack, ""), "ntdll!RtlReportException+0x3a [C:\\\\Os\\\\ntdll.c:10]");
  EXPECT_EQ(TopFrame("\r\n0x00007ff6a1b2c3d4\r\n  Game!Main() \r\n", kDefaultSkipFrames),
            "Game!Main()");
  EXPECT_EQ(TopFrame("ntdll!RtlUserThreadStart+0x21", kDefaultSkipFrames), "");
  EXPECT_EQ(TopFrame("", kDefaultSkipFrames), "");
}

}  // namespace
}  // namespace crashreport::grouping
