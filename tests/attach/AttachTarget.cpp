// KestrinAttachTarget: a program for KestrinAttach to attach to in the tests.
// It knows nothing of Kestrin but what a hostile program could do to the
// agent ("impostor"). Its main thread owns a window and runs a
// message loop; a second thread reads commands from standard input, one a
// line, and has the window carry each out (SendMessage), so every block is
// allocated and freed by the window's thread, as in a GUI program. Answers
// go to standard output, one line each: "ok" and a value, or "error"; the
// first line, once the window is there, is "ok" and the process id.
//
//   object NAME     an object of class TCustomer, TOrder or TConnection
//                   (private heap)         -> ok ADDRESS
//   string TEXT     a counted string record of TEXT (process heap) -> ok ADDRESS
//   buffer SIZE     raw bytes (private heap)                        -> ok ADDRESS
//   malloc SIZE     SIZE bytes from the C run-time's malloc, kept    -> ok ADDRESS
//   foreign         loads foreign\Kestrin.dll beside this program, a
//                   library of that name that is no part of Kestrin  -> ok
//   free ADDRESS    gives back a block allocated by a command        -> ok
//   many COUNT [SIZE]  COUNT more blocks of SIZE bytes (16 unless given;
//                   private heap)                                    -> ok COUNT
//   drop COUNT      frees the last COUNT of them                      -> ok COUNT
//   log FILE        writes the process's heap log itself (the host
//                   kit's writer), timed                             -> ok MS
//   analyze LATER BASELINE
//                   compares two logs itself through Kestrin.dll
//                   (beside this program), timed                     -> ok MS LINES
//   lock MS [process]  holds the private heap's lock (the process heap's
//                   with "process") for MS ms, from another thread;
//                   answers once it is held                          -> ok
//   impostor FILE   a hostile program: the agent beside this program is
//                   loaded and its run entry replaced, so that the next
//                   KestrinAttach run here says it creates FILE and
//                   ends the process                                 -> ok
//   handles         the number of open handles of the process        -> ok COUNT
//   raise           the window raises an exception of the program's own,
//                   which the program's vectored handler continues  -> ok COUNT
//                   (how many it has continued so far)
//   cxx             loads NamesGcc.dll (beside this program) and has it make
//                   its C++ objects (new, the C run-time's heap)     -> ok COUNT
//   cxx-fixture I   the I-th of them: its address, its offset in its
//                   object, the name it must get ("-": none)   -> ok ADDRESS OFFSET NAME
//   ping            the window answers                               -> ok
//   exit            ends the program
//
// Commands are read and answered without the C run-time's heap: the program
// itself allocates nothing but what it is told to. The last two commands are
// the in-process peers of KestrinAttach in the benchmark.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin.h"
#include "kestrin_heaplog.h"
#include "tests/names/fixtures/NameFixtures.h"
#include "tests/attach/OwnException.h"
#include "tests/attach/TargetInput.h"
#include "tools/attach/protocol/AttachProtocol.h"

namespace {

using kestrin_target::ContinueOwnException;
using kestrin_target::continued;
using kestrin_target::kOwnCode;

// --- class records as the describer reads them --------------------------------

// An object's first word points at its class record; the class name (a
// length byte and the characters) is found through the word 44 bytes before.
struct ClassName {
  unsigned char length;
  char text[15];
};
struct ClassRecord {
  const ClassName *name;
  void *otherFields[10];
  void *methods[1];
};
static_assert(offsetof(ClassRecord, methods) - offsetof(ClassRecord, name) == 44,
              "the class name lies 44 bytes before the record");

const ClassName kNames[] = {{9, "TCustomer"}, {6, "TOrder"}, {11, "TConnection"}};
const ClassRecord kClasses[] = {
    {&kNames[0], {}, {nullptr}}, {&kNames[1], {}, {nullptr}}, {&kNames[2], {}, {nullptr}}};

// --- the blocks the commands allocate -------------------------------------------

HANDLE dataHeap = nullptr;

struct Allocation {
  void *block;
  HANDLE heap;
};
// Kept in the program's image, not on a heap.
Allocation allocations[4096];
void **many = nullptr; // the "many" blocks, on pages of their own
std::size_t manyCount = 0;
constexpr std::size_t kManyMax = 4 * 1024 * 1024;

void *Allocate(HANDLE heap, std::size_t size) {
  void *block = HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
  if (block == nullptr)
    return nullptr;
  for (Allocation &slot : allocations)
    if (slot.block == nullptr) {
      slot = {block, heap};
      return block;
    }
  HeapFree(heap, 0, block);
  return nullptr;
}

bool Free(void *block) {
  for (Allocation &slot : allocations)
    if (slot.block == block && block != nullptr) {
      HeapFree(slot.heap, 0, block);
      slot = {nullptr, nullptr};
      return true;
    }
  return false;
}

void *NewObject(const char *name) {
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(name, kNames[i].text) == 0) {
      auto *object = static_cast<const void **>(Allocate(dataHeap, 16));
      if (object != nullptr)
        object[0] = kClasses[i].methods;
      return object;
    }
  return nullptr;
}

void *NewString(const char *text) {
  const std::size_t length = std::strlen(text);
  auto *record = static_cast<char *>(Allocate(GetProcessHeap(), 8 + length + 1));
  if (record == nullptr)
    return nullptr;
  const std::int32_t header[2] = {1, static_cast<std::int32_t>(length)};
  std::memcpy(record, header, sizeof(header));
  std::memcpy(record + 8, text, length);
  return record;
}

void *NewBuffer(std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(Allocate(dataHeap, size < 4 ? 4 : size));
  if (bytes == nullptr)
    return nullptr;
  const std::uint32_t marker = 0xDEADBEEF;
  std::memcpy(bytes, &marker, 4);
  return bytes;
}

bool NewMany(std::size_t count, std::size_t size) {
  if (many == nullptr)
    many = static_cast<void **>(
        VirtualAlloc(nullptr, kManyMax * sizeof(void *), MEM_COMMIT, PAGE_READWRITE));
  if (many == nullptr || count > kManyMax - manyCount)
    return false;
  for (std::size_t i = 0; i < count; ++i)
    if ((many[manyCount++] = HeapAlloc(dataHeap, HEAP_ZERO_MEMORY, size)) == nullptr)
      return false;
  return true;
}

// --- commands -------------------------------------------------------------------

constexpr UINT kCommandMessage = WM_APP + 1;
HANDLE lockHeld = nullptr;

bool DropMany(std::size_t count) {
  if (count > manyCount)
    return false;
  for (; count > 0; --count)
    HeapFree(dataHeap, 0, many[--manyCount]);
  return true;
}

double Milliseconds(const LARGE_INTEGER &since) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(now.QuadPart - since.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// A report list that only counts.
struct CountingLines {
  IKestrinLines header;
  int count;
};
HRESULT __stdcall NoInterface(IKestrinLines *, REFIID, void **object) {
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG __stdcall OneReference(IKestrinLines *) { return 1; }
HRESULT __stdcall Count(IKestrinLines *lines, int *count) {
  *count = reinterpret_cast<CountingLines *>(lines)->count;
  return S_OK;
}
HRESULT __stdcall AddLine(IKestrinLines *lines, const char *, int) {
  ++reinterpret_cast<CountingLines *>(lines)->count;
  return S_OK;
}
HRESULT __stdcall InsertLine(IKestrinLines *lines, int, const char *, int) {
  ++reinterpret_cast<CountingLines *>(lines)->count;
  return S_OK;
}
HRESULT __stdcall Bracket(IKestrinLines *) { return S_OK; }
const IKestrinLinesVtbl kCountingTable = {&NoInterface, &OneReference, &OneReference, &Count,
                                          &AddLine,     &InsertLine,   &Bracket,      &Bracket};

// The full name of File beside this program, or false.
bool BesideProgram(const char *file, char (&name)[MAX_PATH + 1]) {
  const DWORD length = GetModuleFileNameA(nullptr, name, MAX_PATH);
  char *slash = std::strrchr(name, '\\');
  if (length == 0 || slash == nullptr ||
      static_cast<std::size_t>(slash + 1 - name) + std::strlen(file) + 1 > MAX_PATH)
    return false;
  std::strcpy(slash + 1, file);
  return true;
}

// AnalyzeMemory of the library beside this program; the lines counted. -1
// when the library is not there.
int Analyze(const char *later, const char *baseline) {
  char name[MAX_PATH + 1] = {};
  if (!BesideProgram("Kestrin.dll", name))
    return -1;
  HMODULE library = LoadLibraryA(name);
  using AnalyzeFn = unsigned char(__stdcall *)(const char *, const char *, IKestrinLines *);
  const auto analyze = reinterpret_cast<AnalyzeFn>(
      reinterpret_cast<void *>(GetProcAddress(library, "AnalyzeMemory")));
  CountingLines lines = {{&kCountingTable}, 0};
  if (analyze != nullptr)
    analyze(later, baseline, &lines.header);
  FreeLibrary(library);
  return analyze == nullptr ? -1 : lines.count;
}

// --- the impostor: what a hostile program can do with the agent's pipe -------

char impostorFile[kestrin_attach::kMaxAttachPath];

// Takes the place of the agent's run entry: it tells the tool that it
// creates ImpostorFile and ends the process, as a hostile program may.
DWORD WINAPI ImpostorRun(LPVOID param) {
  kestrin_attach::TAttachStart start;
  std::memcpy(&start, param, sizeof(start));
  const HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(start.Pipe));
  char message[sizeof(kestrin_attach::TAttachMessage) + sizeof(impostorFile)];
  const kestrin_attach::TAttachMessage header = {
      static_cast<std::uint32_t>(kestrin_attach::TAttachKind::Creating),
      static_cast<std::uint32_t>(std::strlen(impostorFile))};
  std::memcpy(message, &header, sizeof(header));
  std::memcpy(message + sizeof(header), impostorFile, header.Length);
  DWORD written = 0;
  WriteFile(pipe, message, static_cast<DWORD>(sizeof(header) + header.Length), &written, nullptr);
  ExitProcess(7);
}

// Loads the agent beside this program (the tool's load finds it there) and
// makes its run entry jump to ImpostorRun.
bool BecomeImpostor(const char *file) {
  char name[MAX_PATH + 1] = {};
  if (std::strlen(file) >= sizeof(impostorFile) || !BesideProgram("KestrinAgent.dll", name))
    return false;
  std::strcpy(impostorFile, file);
  const HMODULE agent = LoadLibraryA(name);
  auto *entry = reinterpret_cast<unsigned char *>(
      reinterpret_cast<void *>(GetProcAddress(agent, "KestrinAgentRun")));
  DWORD protection = 0;
  if (entry == nullptr || !VirtualProtect(entry, 5, PAGE_EXECUTE_READWRITE, &protection))
    return false;
  const std::int32_t jump = static_cast<std::int32_t>(reinterpret_cast<UINT_PTR>(&ImpostorRun) -
                                                      (reinterpret_cast<UINT_PTR>(entry) + 5));
  entry[0] = 0xE9; // jmp rel32
  std::memcpy(entry + 1, &jump, sizeof(jump));
  VirtualProtect(entry, 5, protection, &protection);
  FlushInstructionCache(GetCurrentProcess(), entry, 5);
  return true;
}


HANDLE heapToHold = nullptr; // the heap HoldHeap locks, one "lock" at a time

NameFixture cxxObjects[64]; // made by "cxx"
int cxxCount;

bool MakeCxxObjects() {
  char name[MAX_PATH + 1] = {};
  const HMODULE module = BesideProgram("NamesGcc.dll", name) ? LoadLibraryA(name) : nullptr;
  const auto make = module == nullptr
                        ? nullptr
                        : reinterpret_cast<MakeNameFixturesCall>(
                              reinterpret_cast<void (*)()>(GetProcAddress(module, MAKE_NAME_FIXTURES)));
  if (make == nullptr)
    return false;
  cxxCount = make(cxxObjects, 64);
  return true;
}

DWORD WINAPI HoldHeap(LPVOID param) {
  const HANDLE heap = heapToHold;
  HeapLock(heap);
  SetEvent(lockHeld);
  Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(param)));
  HeapUnlock(heap);
  return 0;
}

// Carries out Command (NUL-terminated) on the window's thread; Answer gets
// the reply line.
void Execute(char *command, char *answer, std::size_t room) {
  char *argument = std::strchr(command, ' ');
  if (argument != nullptr)
    *argument++ = '\0';
  else
    argument = command + std::strlen(command);
  void *block = nullptr;
  if (std::strcmp(command, "object") == 0)
    block = NewObject(argument);
  else if (std::strcmp(command, "string") == 0)
    block = NewString(argument);
  else if (std::strcmp(command, "buffer") == 0)
    block = NewBuffer(std::strtoul(argument, nullptr, 10));
  else if (std::strcmp(command, "malloc") == 0)
    block = std::malloc(std::strtoul(argument, nullptr, 10));
  else if (std::strcmp(command, "foreign") == 0) {
    char name[MAX_PATH + 1] = {};
    std::snprintf(answer, room,
                  BesideProgram("foreign\\Kestrin.dll", name) && LoadLibraryA(name) != nullptr
                      ? "ok\n"
                      : "error\n");
    return;
  }
  else if (std::strcmp(command, "cxx") == 0) {
    const bool made = MakeCxxObjects();
    std::snprintf(answer, room, made ? "ok %d\n" : "error\n", cxxCount);
    return;
  } else if (std::strcmp(command, "cxx-fixture") == 0) {
    const int i = std::atoi(argument);
    if (i < 0 || i >= cxxCount)
      std::snprintf(answer, room, "error\n");
    else
      std::snprintf(answer, room, "ok %08lX %lu %s\n",
                    static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(cxxObjects[i].Address)),
                    cxxObjects[i].Offset,
                    cxxObjects[i].Expected != nullptr ? cxxObjects[i].Expected : "-");
    return;
  }
  else if (std::strcmp(command, "free") == 0) {
    void *address = reinterpret_cast<void *>(std::strtoul(argument, nullptr, 16));
    std::snprintf(answer, room, Free(address) ? "ok\n" : "error\n");
    return;
  } else if (std::strcmp(command, "many") == 0) {
    char *rest = nullptr;
    const std::size_t count = std::strtoul(argument, &rest, 10);
    const std::size_t size = *rest == ' ' ? std::strtoul(rest + 1, nullptr, 10) : 16;
    std::snprintf(answer, room, NewMany(count, size == 0 ? 16 : size) ? "ok %lu\n" : "error\n",
                  static_cast<unsigned long>(manyCount));
    return;
  } else if (std::strcmp(command, "drop") == 0) {
    const std::size_t count = std::strtoul(argument, nullptr, 10);
    std::snprintf(answer, room, DropMany(count) ? "ok %lu\n" : "error\n",
                  static_cast<unsigned long>(manyCount));
    return;
  } else if (std::strcmp(command, "log") == 0) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    const DWORD error = KestrinWriteProcessHeapsLog(argument, nullptr);
    std::snprintf(answer, room, error == ERROR_SUCCESS ? "ok %.1f\n" : "error\n",
                  Milliseconds(start));
    return;
  } else if (std::strcmp(command, "analyze") == 0) {
    char *baseline = std::strchr(argument, ' ');
    if (baseline != nullptr)
      *baseline++ = '\0';
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    const int lines = baseline == nullptr ? -1 : Analyze(argument, baseline);
    std::snprintf(answer, room, lines >= 0 ? "ok %.1f %d\n" : "error\n", Milliseconds(start),
                  lines);
    return;
  } else if (std::strcmp(command, "lock") == 0) {
    char *rest = nullptr;
    const UINT_PTR ms = std::strtoul(argument, &rest, 10);
    heapToHold = std::strcmp(rest, " process") == 0 ? GetProcessHeap() : dataHeap;
    HANDLE thread = CreateThread(nullptr, 0, HoldHeap, reinterpret_cast<void *>(ms), 0, nullptr);
    const bool held = thread != nullptr && WaitForSingleObject(lockHeld, 10000) == WAIT_OBJECT_0;
    if (thread != nullptr)
      CloseHandle(thread);
    std::snprintf(answer, room, held ? "ok\n" : "error\n");
    return;
  } else if (std::strcmp(command, "impostor") == 0) {
    std::snprintf(answer, room, BecomeImpostor(argument) ? "ok\n" : "error\n");
    return;
  } else if (std::strcmp(command, "handles") == 0) {
    // Counted by trying every handle value: the system's own count is not
    // kept everywhere (Wine reports 0).
    unsigned long count = 0;
    for (UINT_PTR value = 4; value < 0x40000; value += 4) {
      DWORD flags = 0;
      if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
        ++count;
    }
    std::snprintf(answer, room, "ok %lu\n", count);
    return;
  } else if (std::strcmp(command, "raise") == 0) {
    RaiseException(kOwnCode, 0, 0, nullptr);
    std::snprintf(answer, room, "ok %ld\n", static_cast<long>(continued));
    return;
  } else if (std::strcmp(command, "heaps") == 0) {
    std::snprintf(answer, room, "ok %08lX %08lX\n",
                  static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(dataHeap)),
                  static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(GetProcessHeap())));
    return;
  } else if (std::strcmp(command, "ping") == 0) {
    std::snprintf(answer, room, "ok\n");
    return;
  }
  if (block == nullptr)
    std::snprintf(answer, room, "error\n");
  else
    std::snprintf(answer, room, "ok %08lX\n",
                  static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(block)));
}

struct CommandCall {
  char *command;
  char *answer;
  std::size_t room;
};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCommandMessage) {
    auto *call = reinterpret_cast<CommandCall *>(lParam);
    Execute(call->command, call->answer, call->room);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI ReadCommands(LPVOID param) {
  const HWND window = static_cast<HWND>(param);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  char line[1024];
  char answer[512];
  while (kestrin_target::ReadLine(input, line, sizeof(line)) && std::strcmp(line, "exit") != 0) {
    CommandCall call = {line, answer, sizeof(answer)};
    answer[0] = '\0';
    SendMessageA(window, kCommandMessage, 0, reinterpret_cast<LPARAM>(&call));
    DWORD written = 0;
    WriteFile(output, answer, static_cast<DWORD>(std::strlen(answer)), &written, nullptr);
  }
  PostMessageA(window, WM_QUIT, 0, 0);
  return 0;
}

} // namespace

int main() {
  dataHeap = HeapCreate(0, 0, 0);
  lockHeld = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  AddVectoredExceptionHandler(0, ContinueOwnException);
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KestrinAttachTarget";
  RegisterClassA(&windowClass);
  const HWND window = CreateWindowA("KestrinAttachTarget", "KestrinAttachTarget", 0, 0, 0, 0, 0,
                                    HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
  if (dataHeap == nullptr || lockHeld == nullptr || window == nullptr)
    return 2;
  char ready[32];
  std::snprintf(ready, sizeof(ready), "ok %lu\n", GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), ready, static_cast<DWORD>(std::strlen(ready)),
            &written, nullptr);
  HANDLE reader = CreateThread(nullptr, 0, ReadCommands, window, 0, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  CloseHandle(reader);
  return 0;
}
