// StacksTest: the host kit's call stacks (kestrin_stackwalk.h) and their
// names (kestrin_symbols.h), on allocation sites built as users build them
// (sites/StackSites.h): each case loads a build, lets it allocate through the
// hook stand-in below, which captures the stack as the kit's hook will, and
// names the frames.
#include "ExeSites.h"
#include "framework/Handles.h"
#include "kestrin_stackwalk.h"
#include "kestrin_symbols.h"
#include "sites/StackSites.h"
#include "support/foundation/ScratchDir.h"
#include "support/framework/StructuredGuard.h"
#include "support/host/ToolRun.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrin::TLoadedModule;

// ---- the hook stand-in ----

struct Captured {
  void *Frames[KESTRIN_STACK_MAX_FRAMES];
  unsigned Count;
};

thread_local Captured captured;
thread_local unsigned hookSkip;
thread_local unsigned hookMax = KESTRIN_STACK_MAX_FRAMES;
thread_local unsigned char hookBlock[64];

// Drops its own frame, as the kit's hook will, and hookSkip more.
__attribute__((noinline)) void *Hook(size_t) {
  captured.Count = KestrinCaptureStack(hookSkip + 1, captured.Frames, hookMax);
  return hookBlock;
}

// ---- the builds ----

struct SitesBuild {
  const char *File;
  bool Cpp;
};

const SitesBuild kGccBuilds[] = {
    {"StackSites_c_O0_d4.dll", false},   {"StackSites_c_O0_d5.dll", false},
    {"StackSites_c_O2_d4.dll", false},   {"StackSites_c_O2_d5.dll", false},
    {"StackSites_cpp_O0_d4.dll", true},  {"StackSites_cpp_O0_d5.dll", true},
    {"StackSites_cpp_O2_d4.dll", true},  {"StackSites_cpp_O2_d5.dll", true},
    {"StackSites_clang_O2_d5.dll", false},
};

std::string ProgramFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\'));
}

// A loaded build and its entries.
struct Sites {
  TLoadedModule Module;
  decltype(&SitesAllocate) Allocate = nullptr;
  decltype(&SitesRecurse) Recurse = nullptr;
  decltype(&SitesInlined) Inlined = nullptr;
  SitesLines Lines = {};

  explicit Sites(HMODULE module) : Module(module) {
    if (module == nullptr)
      return;
    Entry(module, "SitesAllocate", Allocate);
    Entry(module, "SitesRecurse", Recurse);
    Entry(module, "SitesInlined", Inlined);
    decltype(&SitesGetLines) lines = nullptr;
    Entry(module, "SitesGetLines", lines);
    if (lines != nullptr)
      lines(&Lines);
  }
  bool Loaded() const { return Allocate && Recurse && Inlined; }

private:
  template <class Function> static void Entry(HMODULE module, const char *name, Function &function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  }
};

Sites LoadSites(const std::string &file) {
  return Sites(LoadLibraryA((ProgramFolder() + "\\" + file).c_str()));
}

KestrinSymbol Name(void *frame) {
  KestrinSymbol symbol;
  KestrinSymbolizeReturn(frame, &symbol);
  return symbol;
}

// The captured stack as text, for the failure messages.
std::string Describe() {
  std::string text = "captured stack:";
  for (unsigned i = 0; i < captured.Count; ++i) {
    KestrinSymbol symbol = Name(captured.Frames[i]);
    char line[1024];
    KestrinFormatSymbol(&symbol, line, sizeof line);
    text += "\n  " + std::to_string(i) + " " + line + " [source " + std::to_string(symbol.Source) + "]";
    if (symbol.InlinedInto[0] != 0)
      text += std::string(" inlined into ") + symbol.InlinedInto;
  }
  return text;
}

bool Contains(const char *text, const char *part) { return std::strstr(text, part) != nullptr; }

bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class StacksTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(1, KestrinStackWalkStart());
    ASSERT_EQ(1, KestrinSymbolsOpen());
    captured = {};
    hookSkip = 0;
    hookMax = KESTRIN_STACK_MAX_FRAMES;
  }
  void TearDown() override {
    KestrinSymbolsClose();
    KestrinStackWalkStop();
  }

  // Checks that frames 0 to 2 are Make, Parse and the entry, named from
  // Source with their lines, and that frame 3 lies in this program.
  void ExpectTheSitesLevels(const Sites &sites, const char *module, const char *make, const char *parse,
                            const char *source, int expectedSource) {
    ASSERT_GE(captured.Count, 4u) << Describe();
    const struct {
      const char *Function;
      int Line;
    } levels[] = {{make, sites.Lines.Make}, {parse, sites.Lines.Parse}, {"SitesAllocate", sites.Lines.Entry}};
    for (unsigned i = 0; i < 3; ++i) {
      KestrinSymbol symbol = Name(captured.Frames[i]);
      EXPECT_STREQ(module, symbol.Module) << "frame " << i << "\n" << Describe();
      EXPECT_EQ(expectedSource, symbol.Source) << "frame " << i << "\n" << Describe();
      EXPECT_TRUE(Contains(symbol.Function, levels[i].Function)) << "frame " << i << "\n" << Describe();
      EXPECT_EQ(levels[i].Line, static_cast<int>(symbol.Line)) << "frame " << i << "\n" << Describe();
      EXPECT_TRUE(EndsWith(symbol.File, source)) << "frame " << i << "\n" << Describe();
    }
    EXPECT_STREQ("test_stacks.exe", Name(captured.Frames[3]).Module) << Describe();
  }
};

// ---- MinGW GCC: C and C++, -O0 and -O2, DWARF 4 and 5; clang/lld for MinGW ----

class GccSitesTest : public StacksTest, public ::testing::WithParamInterface<SitesBuild> {
protected:
  void SetUp() override {
    StacksTest::SetUp();
    // The C++ sites allocate through their module's operator new, one
    // frame above the site, as the kit's operator new will.
    hookSkip = GetParam().Cpp ? 1 : 0;
  }
  const char *Function(const char *name) const {
    static std::string text;
    text = GetParam().Cpp ? std::string("sites::Parser::") + name : std::string(name);
    return text.c_str();
  }
  const char *Source() const { return GetParam().Cpp ? "StackSites.cpp" : "StackSites.c"; }
};

TEST_P(GccSitesTest, TheAllocationsStackNamesEachLevelWithItsLine) {
  Sites sites = LoadSites(GetParam().File);
  ASSERT_TRUE(sites.Loaded());
  sites.Allocate(Hook, 24);
  std::string make = Function("MakeRecord"), parse = Function("ParseRecord");
  ExpectTheSitesLevels(sites, GetParam().File, make.c_str(), parse.c_str(), Source(), KestrinSymbolDwarf);
}

TEST_P(GccSitesTest, RecursionDeeperThanTheLimitFillsEveryFrame) {
  Sites sites = LoadSites(GetParam().File);
  ASSERT_TRUE(sites.Loaded());
  std::string recurse = Function("RecurseRecord");
  for (unsigned limit : {8u, static_cast<unsigned>(KESTRIN_STACK_MAX_FRAMES)}) {
    hookMax = limit;
    sites.Recurse(Hook, 50);
    ASSERT_EQ(limit, captured.Count) << Describe();
    for (unsigned i = 0; i < captured.Count; ++i) {
      KestrinSymbol symbol = Name(captured.Frames[i]);
      EXPECT_TRUE(Contains(symbol.Function, recurse.c_str())) << "frame " << i << "\n" << Describe();
      if (i > 0) { // frame 0 is the allocation at the bottom
        EXPECT_EQ(sites.Lines.Recurse, static_cast<int>(symbol.Line)) << "frame " << i << "\n" << Describe();
      }
    }
  }
}

TEST_P(GccSitesTest, AnInlinedSiteIsNamedWithItsLineAndItsCaller) {
  Sites sites = LoadSites(GetParam().File);
  ASSERT_TRUE(sites.Loaded());
  sites.Inlined(Hook);
  ASSERT_GE(captured.Count, 2u) << Describe();
  KestrinSymbol site = Name(captured.Frames[0]), caller = Name(captured.Frames[1]);
  std::string inlineName = Function("InlineRecord");
  EXPECT_TRUE(Contains(site.Function, inlineName.c_str())) << Describe();
  EXPECT_EQ(sites.Lines.Inline, static_cast<int>(site.Line)) << Describe();
  // At -O2 the call is inlined into SitesInlined; at -O0 that is the next frame.
  EXPECT_TRUE(Contains(site.InlinedInto, "SitesInlined") || Contains(caller.Function, "SitesInlined"))
      << Describe();
  // Its text names the function it lies in, whose own frame the stack lacks.
  char text[1024];
  KestrinFormatSymbol(&site, text, sizeof text);
  if (site.InlinedInto[0] != 0)
    EXPECT_TRUE(Contains(text, (") in " + std::string(site.InlinedInto) + " ").c_str())) << text;
  else
    EXPECT_FALSE(Contains(text, ") in ")) << text;
}

INSTANTIATE_TEST_SUITE_P(Builds, GccSitesTest, ::testing::ValuesIn(kGccBuilds),
                         [](const ::testing::TestParamInfo<SitesBuild> &info) {
                           std::string name = info.param.File;
                           name = name.substr(11, name.size() - 15); // "StackSites_" ... ".dll"
                           return name;
                         });

// ---- clang/lld for the MSVC ABI, with a PDB ----

TEST_F(StacksTest, APdbModulesFramesAreNamedFromItsPdb) {
  Sites sites = LoadSites("PdbSites.dll");
  ASSERT_TRUE(sites.Loaded());
  sites.Allocate(Hook, 24);
  ExpectTheSitesLevels(sites, "PdbSites.dll", "MakeRecord", "ParseRecord", "StackSites.c", KestrinSymbolPdb);
}

// Frames without an unwind table are passed by scanning: the recursion of
// a build without frame pointers still fills every frame with its own.
TEST_F(StacksTest, APdbModulesRecursionDeeperThanTheLimitFillsEveryFrame) {
  Sites sites = LoadSites("PdbSites.dll");
  ASSERT_TRUE(sites.Loaded());
  sites.Recurse(Hook, 50);
  ASSERT_EQ(static_cast<unsigned>(KESTRIN_STACK_MAX_FRAMES), captured.Count) << Describe();
  for (unsigned i = 0; i < captured.Count; ++i) {
    KestrinSymbol symbol = Name(captured.Frames[i]);
    EXPECT_STREQ("RecurseRecord", symbol.Function) << "frame " << i << "\n" << Describe();
    if (i > 0) {
      EXPECT_EQ(sites.Lines.Recurse, static_cast<int>(symbol.Line)) << "frame " << i << "\n" << Describe();
    }
  }
}

// ---- no debug information ----

TEST_F(StacksTest, AStrippedModuleGivesItsExportsAndOffsets) {
  Sites sites = LoadSites("StackSites_stripped.dll");
  ASSERT_TRUE(sites.Loaded());
  sites.Allocate(Hook, 24);
  // The unwind table survives stripping: the walk goes on into this program.
  ASSERT_GE(captured.Count, 4u) << Describe();
  uintptr_t base = reinterpret_cast<uintptr_t>(sites.Module.Get());
  for (unsigned i = 0; i < 3; ++i) {
    KestrinSymbol symbol = Name(captured.Frames[i]);
    EXPECT_STREQ("StackSites_stripped.dll", symbol.Module) << Describe();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(captured.Frames[i]) - base, symbol.ModuleOffset) << Describe();
    EXPECT_NE(KestrinSymbolDwarf, symbol.Source) << Describe();
    EXPECT_EQ(0u, symbol.Line) << Describe();
  }
  KestrinSymbol entry = Name(captured.Frames[2]);
  EXPECT_EQ(KestrinSymbolExport, entry.Source) << Describe();
  EXPECT_STREQ("SitesAllocate", entry.Function) << Describe();
  EXPECT_STREQ("test_stacks.exe", Name(captured.Frames[3]).Module) << Describe();
}

// ---- damaged debug information ----

struct SectionSpan {
  DWORD Offset = 0, Size = 0;
};

// A section of a PE file by its full name (long names through the string table).
SectionSpan FindSection(const std::vector<unsigned char> &file, const std::string &name) {
  SectionSpan span;
  DWORD pe, symbols, count;
  std::memcpy(&pe, &file[0x3C], 4);
  WORD sections, optional;
  std::memcpy(&sections, &file[pe + 6], 2);
  std::memcpy(&symbols, &file[pe + 12], 4);
  std::memcpy(&count, &file[pe + 16], 4);
  std::memcpy(&optional, &file[pe + 20], 2);
  size_t strings = symbols + count * 18;
  for (WORD i = 0; i < sections; ++i) {
    const unsigned char *header = &file[pe + 24 + optional + i * 40];
    std::string sectionName(reinterpret_cast<const char *>(header), strnlen(reinterpret_cast<const char *>(header), 8));
    if (sectionName[0] == '/' && symbols != 0)
      sectionName = reinterpret_cast<const char *>(&file[strings + std::stoul(sectionName.substr(1))]);
    if (sectionName == name) {
      std::memcpy(&span.Size, header + 16, 4);
      std::memcpy(&span.Offset, header + 20, 4);
    }
  }
  return span;
}

// A copy of a site build changed by Change, loaded from a scratch folder.
template <class Change, class Use> void WithChangedCopy(const std::string &name, Change change, Use use) {
  std::ifstream in(ProgramFolder() + "\\StackSites_c_O2_d5.dll", std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 4096u);
  change(file);
  kestrin_test::ScratchDir scratch("KestrinStacks");
  std::string copy = scratch.File(name);
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  {
    Sites sites(LoadLibraryA(copy.c_str()));
    ASSERT_TRUE(sites.Loaded());
    use(sites);
    // The tables of the copy go before the copy is unloaded.
    KestrinSymbolsClose();
    KestrinStackWalkForgetModules();
    ASSERT_EQ(1, KestrinSymbolsOpen());
  }
}

// Names every captured frame: how many lie in a loaded module.
unsigned NameEveryFrame() {
  unsigned named = 0;
  for (unsigned i = 0; i < captured.Count; ++i) {
    KestrinSymbol symbol;
    named += static_cast<unsigned>(KestrinSymbolizeReturn(captured.Frames[i], &symbol));
  }
  return named;
}

struct Damage {
  const char *Name;
  const char *Section; // nullptr: every debug section
  DWORD At;            // from the section's start
  DWORD Length;        // 0: to its end
  unsigned Seed;       // 0: the bytes become 0xFF, else pseudo-random
};

const Damage kDamages[] = {
    {"unit_length_huge", ".debug_info", 0, 4, 0},
    {"info_garbage", ".debug_info", 11, 0, 1},
    {"abbrev_garbage", ".debug_abbrev", 0, 0, 2},
    {"line_header_huge", ".debug_line", 0, 12, 0},
    {"line_program_garbage", ".debug_line", 40, 0, 3},
    {"strings_unterminated", ".debug_str", 0, 0, 0},
    {"line_strings_unterminated", ".debug_line_str", 0, 0, 0},
    {"ranges_garbage", ".debug_rnglists", 0, 0, 4},
    {"aranges_garbage", ".debug_aranges", 0, 0, 5},
    {"all_garbage", nullptr, 0, 0, 6},
};

class DamagedSitesTest : public StacksTest, public ::testing::WithParamInterface<Damage> {};

// Whatever the debug information says, naming never faults, every frame
// keeps its module and offset, and the walk (from the unwind table, which
// is left alone) still reaches this program.
TEST_P(DamagedSitesTest, NamingNeverFaults) {
  const Damage &damage = GetParam();
  std::string name = std::string("Damaged_") + damage.Name + ".dll";
  int damaged = 0;
  WithChangedCopy(
      name,
      [&](std::vector<unsigned char> &file) {
        unsigned state = damage.Seed * 2654435761u + 1;
        for (const char *section : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str",
                                    ".debug_line_str", ".debug_rnglists", ".debug_aranges", ".debug_loclists"}) {
          if (damage.Section != nullptr && std::strcmp(section, damage.Section) != 0)
            continue;
          SectionSpan span = FindSection(file, section);
          if (span.Size == 0 || damage.At >= span.Size)
            continue;
          DWORD length = damage.Length == 0 ? span.Size - damage.At : damage.Length;
          for (DWORD i = 0; i < length && damage.At + i < span.Size; ++i) {
            state = state * 1103515245u + 12345u;
            file[span.Offset + damage.At + i] = damage.Seed == 0 ? 0xFF : static_cast<unsigned char>(state >> 16);
          }
          ++damaged;
        }
      },
      [&](const Sites &sites) {
        sites.Allocate(Hook, 24);
        ASSERT_GE(captured.Count, 4u);
        EXPECT_EQ(captured.Count, NameEveryFrame());
        uintptr_t base = reinterpret_cast<uintptr_t>(sites.Module.Get());
        for (unsigned i = 0; i < 3; ++i) {
          KestrinSymbol symbol = Name(captured.Frames[i]);
          EXPECT_EQ(name, symbol.Module);
          EXPECT_EQ(reinterpret_cast<uintptr_t>(captured.Frames[i]) - base, symbol.ModuleOffset);
        }
        EXPECT_STREQ("test_stacks.exe", Name(captured.Frames[3]).Module);
      });
  EXPECT_GT(damaged, 0) << "no such section in the build";
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSitesTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.Name); });

// Bytes flipped at random all over the debug information, thirty times:
// naming every frame still returns, with the module's name.
TEST_F(StacksTest, RandomlyFlippedDebugInformationNeverFaults) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithChangedCopy(
        "Flipped_" + std::to_string(seed) + ".dll",
        [seed](std::vector<unsigned char> &file) {
          std::vector<SectionSpan> spans;
          for (const char *section : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str",
                                      ".debug_line_str", ".debug_rnglists", ".debug_aranges", ".debug_loclists"}) {
            SectionSpan span = FindSection(file, section);
            if (span.Size != 0)
              spans.push_back(span);
          }
          unsigned state = seed;
          for (int flip = 0; flip < 64; ++flip) {
            state = state * 1103515245u + 12345u;
            const SectionSpan &span = spans[(state >> 16) % spans.size()];
            state = state * 1103515245u + 12345u;
            file[span.Offset + (state >> 8) % span.Size] ^= static_cast<unsigned char>(1u << (state % 8));
          }
        },
        [](const Sites &sites) {
          sites.Allocate(Hook, 24);
          ASSERT_GE(captured.Count, 4u);
          EXPECT_EQ(captured.Count, NameEveryFrame());
        });
  }
}

// An unwind table of garbage: the capture returns, with the frames it
// could find and never more than asked for.
TEST_F(StacksTest, AnUnwindTableOfGarbageNeverFaults) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithChangedCopy(
        "Unwind_" + std::to_string(seed) + ".dll",
        [seed](std::vector<unsigned char> &file) {
          SectionSpan span = FindSection(file, ".eh_frame");
          ASSERT_NE(0u, span.Size);
          unsigned state = seed;
          // Odd seeds replace the whole table; even ones keep its first
          // common entry and change a quarter of the bytes after it, so
          // that many records still parse and their rules are garbage.
          for (DWORD i = seed % 2 ? 0 : 24; i < span.Size; ++i) {
            state = state * 1103515245u + 12345u;
            if (seed % 2 || state % 4 == 0)
              file[span.Offset + i] = static_cast<unsigned char>(state >> 16);
          }
        },
        [](const Sites &sites) {
          hookMax = 16;
          sites.Allocate(Hook, 24);
          EXPECT_LE(captured.Count, 16u);
          EXPECT_EQ(captured.Count, NameEveryFrame());
        });
  }
}

// ---- where the module lies ----

TEST_F(StacksTest, AModuleInAFolderOfAnotherScriptIsNamedFromItsFile) {
  kestrin_test::ScratchDir scratch("KestrinStacks");
  std::wstring folder(scratch.Path().begin(), scratch.Path().end());
  folder += L"\\\u6808\u5E27";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  std::wstring copy = folder + L"\\\u6A21\u5757.dll";
  std::string source = ProgramFolder() + "\\StackSites_c_O2_d5.dll";
  std::wstring wideSource(source.begin(), source.end());
  ASSERT_TRUE(CopyFileW(wideSource.c_str(), copy.c_str(), FALSE));
  {
    Sites sites(LoadLibraryW(copy.c_str()));
    ASSERT_TRUE(sites.Loaded());
    sites.Allocate(Hook, 24);
    ExpectTheSitesLevels(sites, u8"\u6A21\u5757.dll", "MakeRecord", "ParseRecord", "StackSites.c",
                         KestrinSymbolDwarf);
    KestrinSymbolsClose();
    ASSERT_EQ(1, KestrinSymbolsOpen());
  }
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(folder.c_str());
}

// A module's file renamed while it is loaded and another build put in its
// place: the other build's debug information is not this module's, so the
// names come from the module's own exports.
TEST_F(StacksTest, AFileReplacedSinceTheModuleLoadedIsNotRead) {
  kestrin_test::ScratchDir scratch("KestrinStacks");
  std::string file = scratch.File("Replaced.dll"), aside = scratch.File("Aside.dll");
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\StackSites_c_O2_d5.dll").c_str(), file.c_str(), FALSE));
  {
    Sites sites(LoadLibraryA(file.c_str()));
    ASSERT_TRUE(sites.Loaded());
    ASSERT_TRUE(MoveFileA(file.c_str(), aside.c_str()));
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\StackSites_c_O0_d4.dll").c_str(), file.c_str(), FALSE));
    sites.Allocate(Hook, 24);
    ASSERT_GE(captured.Count, 4u) << Describe();
    for (unsigned i = 0; i < 3; ++i)
      EXPECT_NE(KestrinSymbolDwarf, Name(captured.Frames[i]).Source) << Describe();
    KestrinSymbol entry = Name(captured.Frames[2]);
    EXPECT_EQ(KestrinSymbolExport, entry.Source) << Describe();
    EXPECT_STREQ("SitesAllocate", entry.Function) << Describe();
    KestrinSymbolsClose();
    ASSERT_EQ(1, KestrinSymbolsOpen());
  }
}

// ---- the program's own frames, and the capture's own rules ----

TEST_F(StacksTest, TheProgramsOwnFramesAreNamed) {
  void *frames[KESTRIN_STACK_MAX_FRAMES];
  unsigned count = exe_sites::CallCapture(frames, KESTRIN_STACK_MAX_FRAMES, 0);
  ASSERT_GE(count, 3u);
  const struct {
    const char *Function;
    int Line;
  } levels[] = {{"exe_sites::CaptureHere", exe_sites::kCaptureLine},
                {"exe_sites::CallCapture", exe_sites::kCallerLine}};
  for (unsigned i = 0; i < 2; ++i) {
    KestrinSymbol symbol = Name(frames[i]);
    EXPECT_STREQ("test_stacks.exe", symbol.Module);
    EXPECT_EQ(KestrinSymbolDwarf, symbol.Source);
    EXPECT_TRUE(Contains(symbol.Function, levels[i].Function)) << symbol.Function;
    EXPECT_EQ(levels[i].Line, static_cast<int>(symbol.Line));
    EXPECT_TRUE(EndsWith(symbol.File, "ExeSites.cpp")) << symbol.File;
  }
}

TEST_F(StacksTest, SkipDropsTheInnermostFrames) {
  std::array<std::array<void *, KESTRIN_STACK_MAX_FRAMES>, 3> frames{};
  std::array<unsigned, 3> counts{};
  for (unsigned skip = 0; skip < 3; ++skip)
    counts[skip] = exe_sites::CallCapture(frames[skip].data(), KESTRIN_STACK_MAX_FRAMES, skip);
  ASSERT_GE(counts[0], 4u);
  for (unsigned skip = 1; skip < 3; ++skip) {
    ASSERT_EQ(counts[0] > KESTRIN_STACK_MAX_FRAMES - skip ? counts[0] : counts[0] - skip, counts[skip]);
    for (unsigned i = 0; i + skip < counts[0] && i < counts[skip]; ++i)
      EXPECT_EQ(frames[0][i + skip], frames[skip][i]) << "skip " << skip << ", frame " << i;
  }
}

TEST_F(StacksTest, NoFramesWithoutRoomOrWithoutAStart) {
  void *frames[4] = {};
  EXPECT_EQ(0u, exe_sites::CallCapture(frames, 0, 0));
  EXPECT_EQ(nullptr, frames[0]);
  KestrinStackWalkStop();
  EXPECT_EQ(0u, exe_sites::CallCapture(frames, 4, 0));
  ASSERT_EQ(1, KestrinStackWalkStart());
  EXPECT_EQ(4u, exe_sites::CallCapture(frames, 4, 0));
}

// Threads meet the modules for the first time at once and share the cache
// of rules: each gets the same stack every time, the same as the others'.
TEST_F(StacksTest, ThreadsCaptureTheSameStacksAtOnce) {
  constexpr unsigned kThreads = 4, kRounds = 300;
  std::vector<std::vector<void *>> firsts(kThreads);
  std::vector<unsigned> mismatches(kThreads);
  // Two builds, each on two threads.
  Sites builds[2] = {LoadSites("StackSites_c_O0_d5.dll"), LoadSites("StackSites_c_O2_d4.dll")};
  ASSERT_TRUE(builds[0].Loaded() && builds[1].Loaded());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const Sites &sites = builds[t % 2];
      for (unsigned round = 0; round < kRounds; ++round) {
        sites.Allocate(Hook, 24);
        std::vector<void *> frames(captured.Frames, captured.Frames + captured.Count);
        if (round == 0)
          firsts[t] = frames;
        else if (frames != firsts[t])
          ++mismatches[t];
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0u, mismatches[t]) << "thread " << t;
    ASSERT_GE(firsts[t].size(), 4u) << "thread " << t;
    EXPECT_TRUE(Contains(Name(firsts[t][0]).Function, "MakeRecord")) << "thread " << t;
  }
  // The same build and the same code above it: the same stack.
  EXPECT_EQ(firsts[0], firsts[2]);
  EXPECT_EQ(firsts[1], firsts[3]);
}

// A walk through a system module's frames: the comparison function of the
// C run-time's qsort (Wine's msvcrt, built with an unwind table) captures,
// and the frames above qsort are this program's again.
unsigned qsortFrames;
void *qsortStack[KESTRIN_STACK_MAX_FRAMES];
int __cdecl CompareCapturing(const void *a, const void *b) {
  qsortFrames = KestrinCaptureStack(0, qsortStack, KESTRIN_STACK_MAX_FRAMES);
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

__attribute__((noinline)) void SortCapturing() {
  int values[2] = {2, 1};
  qsort(values, 2, sizeof values[0], CompareCapturing);
}

TEST_F(StacksTest, AWalkPassesThroughASystemModule) {
  SortCapturing();
  ASSERT_GE(qsortFrames, 3u);
  EXPECT_STREQ("test_stacks.exe", Name(qsortStack[0]).Module);
  bool system = false, sorter = false;
  for (unsigned i = 1; i < qsortFrames && !sorter; ++i) {
    KestrinSymbol symbol = Name(qsortStack[i]);
    if (!system)
      system = std::strcmp(symbol.Module, "test_stacks.exe") != 0;
    else
      sorter = Contains(symbol.Function, "SortCapturing");
  }
  EXPECT_TRUE(system) << "no frame of msvcrt.dll";
  EXPECT_TRUE(sorter) << "the frames above qsort are lost";
}

// A module unloaded and another loaded in its place: once told, the walk
// reads the new one's table, not the old one's.
TEST_F(StacksTest, ForgottenModulesAreReadAgain) {
  for (const char *file : {"StackSites_c_O0_d4.dll", "StackSites_cpp_O2_d5.dll", "StackSites_c_O2_d5.dll"}) {
    SCOPED_TRACE(file);
    {
      Sites sites = LoadSites(file);
      ASSERT_TRUE(sites.Loaded());
      hookSkip = Contains(file, "cpp") ? 1 : 0;
      sites.Allocate(Hook, 24);
      ASSERT_GE(captured.Count, 4u) << Describe();
      EXPECT_TRUE(Contains(Name(captured.Frames[2]).Function, "SitesAllocate")) << Describe();
      EXPECT_STREQ("test_stacks.exe", Name(captured.Frames[3]).Module) << Describe();
      KestrinSymbolsClose();
      ASSERT_EQ(1, KestrinSymbolsOpen());
    }
    KestrinStackWalkForgetModules();
  }
}

// ---- a C program of the kit's modules alone ----

// It names the frames of its own allocation, two levels of its own and
// main, closes the modules, and handles an exception of its own.
TEST(StacksCHost, NamesItsAllocationsLevelsAndGoesOnAsBefore) {
  kestrin_test::ScratchDir dir("KestrinStacksHost");
  for (const char *program : {"StacksCHost_O0_d4.exe", "StacksCHost_O2_d5.exe"}) {
    SCOPED_TRACE(program);
    kestrin_test::ToolRun run = kestrin_test::RunTool(program, "", dir.File(std::string(program) + ".out"));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    std::istringstream lines(run.out);
    std::string word;
    int make = 0, parse = 0;
    lines >> word >> make >> parse;
    ASSERT_EQ("lines", word) << run.output;
    const std::string module = std::string(" ") + program + "+0x";
    for (const std::string &expected :
         {"frame 0 MakeNode (StacksCHost.c:" + std::to_string(make) + ")" + module,
          "frame 1 ParseNodes (StacksCHost.c:" + std::to_string(parse) + ")" + module,
          std::string("frame 2 main (StacksCHost.c:")})
      EXPECT_NE(std::string::npos, run.out.find(expected)) << expected << "\n" << run.output;
  }
}

// ---- the text of a name ----

TEST(FormatSymbol, EachPartAsKnown) {
  auto make = [](int source, const char *module, uint32_t offset, const char *function, uint32_t functionOffset,
                 const char *file, unsigned line) {
    KestrinSymbol symbol = {};
    symbol.Source = source;
    std::strcpy(symbol.Module, module);
    symbol.ModuleOffset = offset;
    std::strcpy(symbol.Function, function);
    symbol.FunctionOffset = functionOffset;
    std::strcpy(symbol.File, file);
    symbol.Line = line;
    return symbol;
  };
  const struct {
    KestrinSymbol Symbol;
    const char *Text;
  } cases[] = {
      {make(KestrinSymbolDwarf, "a.dll", 0x1A2B, "MakeRecord", 4, "C:/src/sites/a.c", 12),
       "MakeRecord (a.c:12) a.dll+0x1A2B"},
      {make(KestrinSymbolPdb, "b.dll", 0x10, "Make", 0, "C:\\src\\b.c", 0), "Make (b.c) b.dll+0x10"},
      {make(KestrinSymbolExport, "c.dll", 0x40, "SitesAllocate", 0x1F, "", 0), "SitesAllocate+0x1F c.dll+0x40"},
      {make(KestrinSymbolDwarf, "e.dll", 0x20, "", 0, "/src/e.c", 7), "e.c:7 e.dll+0x20"},
      {make(KestrinSymbolNone, "d.dll", 0x10, "", 0, "", 0), "d.dll+0x10"},
      {make(KestrinSymbolNone, "", 0x10, "", 0, "", 0), "?+0x10"},
  };
  for (const auto &c : cases) {
    char text[128];
    EXPECT_EQ(std::strlen(c.Text), KestrinFormatSymbol(&c.Symbol, text, sizeof text));
    EXPECT_STREQ(c.Text, text);
  }
  char small[8];
  EXPECT_EQ(7u, KestrinFormatSymbol(&cases[0].Symbol, small, sizeof small));
  EXPECT_STREQ("MakeRec", small);
}

// ---- the process afterwards ----

// After every case the stack module has closed: no heap of its own is
// left, dbghelp and every site build are unloaded, and the process raises
// and handles an exception of its own as before.
class ProcessAfterwards : public ::testing::Environment {
public:
  void SetUp() override {
    heaps_ = GetProcessHeaps(0, nullptr);
    dbghelpBefore_ = GetModuleHandleW(L"dbghelp.dll") != nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(heaps_, GetProcessHeaps(0, nullptr)) << "a heap is left";
    if (!dbghelpBefore_) {
      EXPECT_EQ(nullptr, GetModuleHandleW(L"dbghelp.dll"));
    }
    for (const SitesBuild &build : kGccBuilds)
      EXPECT_EQ(nullptr, GetModuleHandleA(build.File)) << build.File;
    EXPECT_EQ(nullptr, GetModuleHandleA("PdbSites.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleA("StackSites_stripped.dll"));
    constexpr DWORD kOwnCode = 0xE0571AC5;
    const ULONG_PTR argument = 0x5151;
    auto record = kestrin_test::CatchStructured(kOwnCode, [&] { RaiseException(kOwnCode, 0, 1, &argument); });
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(kOwnCode, record->ExceptionCode);
    EXPECT_EQ(1u, record->NumberParameters);
    EXPECT_EQ(argument, record->ExceptionInformation[0]);
  }

private:
  DWORD heaps_ = 0;
  bool dbghelpBefore_ = false;
};

::testing::Environment *const kAfterwards = ::testing::AddGlobalTestEnvironment(new ProcessAfterwards);

} // namespace
