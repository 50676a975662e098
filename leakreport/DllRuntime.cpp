// What the static run-time of MinGW's -win32 thread model would leave behind
// at every unload of the library, and how this library takes it back.
//
// 1. C++ thread-local data (the exception machinery's per-thread record,
//    the only such variable in the library) goes through the compiler's
//    emulated TLS entry points. The run-time's own version takes a TLS slot
//    and makes a semaphore at the first exception and never gives them back.
//    This file defines the two entry points instead, so the linker takes
//    nothing of the run-time's version: one TLS slot for the module, found
//    and taken under a slim reader/writer lock (which owns no handle), each
//    thread's variables in one record on the process heap, all records on a
//    list, freed at the thread's end and at unload.
// 2. The unwinder's registry of frame tables gets a semaphore when this
//    module's tables are registered at load, and keeps it. The link wraps
//    the registration (--wrap=__register_frame_info), and this file defines
//    the import of CreateSemaphoreW that the run-time calls through, so that
//    the one semaphore made during the registration is noted, to be closed
//    at unload.
//    By then no thread can be in the unwinder: none runs the library's code,
//    and the run-time's final lock and unlock of that registry, uncontended,
//    do not touch the semaphore.
// 3. The C++ run-time's emergency pool for exception objects (a block of
//    the C run-time's heap, taken at load for when memory runs out) stays
//    unless the run-time's own release of it is called; it is, at unload,
//    when no exception can be in flight.
// 4. A module with a TLS directory gets, at every load, a data block on the
//    process heap for each thread of the process, which the system's loader
//    (Wine's at least) gives back only at the next load of a module into
//    that slot or at the thread's end: a block of every thread of the host
//    that moves at each load and unload. The run-time's start-up code asks
//    for its thread-local initialisers through one pointer; this file
//    defines that pointer as null, so the linker takes nothing of the
//    run-time's TLS support and the module has no TLS directory. The library
//    has no native thread-local variable and registers no thread-key
//    destructor (item 1), which is all that support would serve.
#include "leakreport/DllRuntime.h"

#if defined(__MINGW32__) && defined(__GNUC__)

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace __gnu_cxx {
// Frees the emergency exception pool (libstdc++, declared in no header).
void __freeres() noexcept;
} // namespace __gnu_cxx

namespace {

// --- the unwinder's registry semaphore ---------------------------------------

bool registering = false;           // inside the load's frame registration
HANDLE registrySemaphore = nullptr; // the semaphore made meanwhile

HANDLE WINAPI RuntimeCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum,
                                     LPCWSTR name) {
  HANDLE semaphore =
      CreateSemaphoreExW(attributes, initial, maximum, name, 0, SEMAPHORE_ALL_ACCESS);
  if (registering && registrySemaphore == nullptr)
    registrySemaphore = semaphore;
  return semaphore;
}

// --- emulated TLS -------------------------------------------------------------

// A thread-local variable as the compiler describes it.
struct TEmulatedTls {
  uintptr_t size;
  uintptr_t align;
  uintptr_t index;     // 1-based number of the variable in this module, 0 before its first use
  const void *initial; // its first value, or null for zero bytes
};

// One thread's variables: Count slots, each the variable's block or null.
struct TThreadVars {
  TThreadVars *next;
  TThreadVars *prev;
  uintptr_t count;
  void *vars[1];
};

SRWLOCK varsLock = SRWLOCK_INIT; // guards everything below
// Plain data, not the library's slot owner (framework/Handles.h): any
// thread may take the slot at its first exception, read without the lock
// through atomic loads; and it must outlive every C++ destructor of the
// module, since ReleaseRuntime runs after them. The semaphore above is
// plain data for the second reason.
DWORD varsSlot = TLS_OUT_OF_INDEXES;
uintptr_t varCount = 0;
TThreadVars *allVars = nullptr;

void *Allocate(size_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
void Free(void *block) { HeapFree(GetProcessHeap(), 0, block); }

// A variable's block: the aligned storage, with the start of the heap block
// kept in the word just before it.
void *NewVariable(const TEmulatedTls &var) {
  const uintptr_t align = var.align > sizeof(void *) ? var.align : sizeof(void *);
  char *block = static_cast<char *>(Allocate(var.size + align + sizeof(void *)));
  if (block == nullptr)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(void *);
  char *storage = reinterpret_cast<char *>((start + align - 1) & ~(align - 1));
  reinterpret_cast<void **>(storage)[-1] = block;
  if (var.initial != nullptr)
    std::memcpy(storage, var.initial, var.size);
  return storage;
}

void FreeVariable(void *storage) {
  if (storage != nullptr)
    Free(static_cast<void **>(storage)[-1]);
}

void FreeThreadVars(TThreadVars *vars) {
  for (uintptr_t i = 0; i < vars->count; ++i)
    FreeVariable(vars->vars[i]);
  Free(vars);
}

void Unlink(TThreadVars *vars) {
  if (vars->prev != nullptr)
    vars->prev->next = vars->next;
  else
    allVars = vars->next;
  if (vars->next != nullptr)
    vars->next->prev = vars->prev;
}

void Link(TThreadVars *vars) {
  vars->prev = nullptr;
  vars->next = allVars;
  if (allVars != nullptr)
    allVars->prev = vars;
  allVars = vars;
}

// The calling thread's record with room for Index variables, grown (and
// relinked) when it has less; null when memory runs out.
TThreadVars *ThreadVarsFor(uintptr_t index) {
  auto *vars = static_cast<TThreadVars *>(TlsGetValue(varsSlot));
  if (vars != nullptr && vars->count >= index)
    return vars;
  const uintptr_t count = index + 4;
  auto *grown =
      static_cast<TThreadVars *>(Allocate(offsetof(TThreadVars, vars) + count * sizeof(void *)));
  if (grown == nullptr)
    return nullptr;
  grown->count = count;
  AcquireSRWLockExclusive(&varsLock);
  if (vars != nullptr) {
    std::memcpy(grown->vars, vars->vars, vars->count * sizeof(void *));
    Unlink(vars);
  }
  Link(grown);
  ReleaseSRWLockExclusive(&varsLock);
  Free(vars);
  TlsSetValue(varsSlot, grown);
  return grown;
}

} // namespace

extern "C" {

// The start-up code's hook for thread-local initialisers: none (item 4).
extern const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;

// The import of CreateSemaphoreW that the run-time calls through: defined
// here, the linker takes no other.
HANDLE(WINAPI *runtimeCreateSemaphoreImport)
(LPSECURITY_ATTRIBUTES, LONG, LONG,
 LPCWSTR) __asm__("__imp__CreateSemaphoreW@16") = RuntimeCreateSemaphore;

void __real___register_frame_info(const void *begin, void *object);

void __wrap___register_frame_info(const void *begin, void *object) {
  registering = true;
  __real___register_frame_info(begin, object);
  registering = false;
}

// The address of the calling thread's copy of Var, made on first use. Without
// memory for it the exception machinery cannot go on: the process ends, as
// with the run-time's own version.
void *__emutls_get_address(TEmulatedTls *var) {
  uintptr_t index = __atomic_load_n(&var->index, __ATOMIC_ACQUIRE);
  if (index == 0 || __atomic_load_n(&varsSlot, __ATOMIC_ACQUIRE) == TLS_OUT_OF_INDEXES) {
    AcquireSRWLockExclusive(&varsLock);
    if (varsSlot == TLS_OUT_OF_INDEXES)
      __atomic_store_n(&varsSlot, TlsAlloc(), __ATOMIC_RELEASE);
    if (var->index == 0)
      __atomic_store_n(&var->index, ++varCount, __ATOMIC_RELEASE);
    index = var->index;
    ReleaseSRWLockExclusive(&varsLock);
    if (varsSlot == TLS_OUT_OF_INDEXES)
      std::abort();
  }
  TThreadVars *vars = ThreadVarsFor(index);
  if (vars == nullptr)
    std::abort();
  void *&storage = vars->vars[index - 1];
  if (storage == nullptr && (storage = NewVariable(*var)) == nullptr)
    std::abort();
  return storage;
}

// A common thread-local symbol met in several objects: the largest size and
// alignment win, and the first value belongs to the size that won.
void __emutls_register_common(TEmulatedTls *var, uintptr_t size, uintptr_t align,
                              const void *initial) {
  if (var->size < size) {
    var->size = size;
    var->initial = nullptr;
  }
  if (var->align < align)
    var->align = align;
  if (initial != nullptr && size == var->size)
    var->initial = initial;
}

} // extern "C"

namespace kestrin {

void ReleaseThreadRuntimeData() noexcept {
  if (varsSlot == TLS_OUT_OF_INDEXES)
    return;
  auto *vars = static_cast<TThreadVars *>(TlsGetValue(varsSlot));
  if (vars == nullptr)
    return;
  TlsSetValue(varsSlot, nullptr);
  AcquireSRWLockExclusive(&varsLock);
  Unlink(vars);
  ReleaseSRWLockExclusive(&varsLock);
  FreeThreadVars(vars);
}

void ReleaseRuntime() noexcept {
  while (allVars != nullptr) {
    TThreadVars *vars = allVars;
    Unlink(vars);
    FreeThreadVars(vars);
  }
  if (varsSlot != TLS_OUT_OF_INDEXES) {
    TlsFree(varsSlot);
    varsSlot = TLS_OUT_OF_INDEXES;
  }
  if (registrySemaphore != nullptr) {
    CloseHandle(registrySemaphore);
    registrySemaphore = nullptr;
  }
  __gnu_cxx::__freeres();
}

} // namespace kestrin

#else

namespace kestrin {

void ReleaseThreadRuntimeData() noexcept {}
void ReleaseRuntime() noexcept {}

} // namespace kestrin

#endif
