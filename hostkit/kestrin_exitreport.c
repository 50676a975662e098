/*
 * kestrin_exitreport.c - the report of kestrin_exitreport.h.
 *
 * Texts are made as GBK (the library's report, the site lines), written to
 * the file as they are, and turned into UTF-16 for the message box, a
 * console and the debugger output, so they read right whatever the code
 * page of the program or of its console.
 */
#include "kestrin_exitreport.h"

#include <stdio.h>
#include <string.h>

/* The lines of Lines joined by CR LF into one GBK text in Out (empty on no memory). */
static void Join(const KestrinLines *lines, KestrinLines *out) {
  SIZE_T total = 0;
  int i, length;
  char *text;
  for (i = 0; i < KestrinLinesCount(lines); ++i) {
    KestrinLinesGet(lines, i, &length);
    total += (SIZE_T)length + 2;
  }
  text = (char *)VirtualAlloc(NULL, total + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (text == NULL)
    return;
  total = 0;
  for (i = 0; i < KestrinLinesCount(lines); ++i) {
    const char *line = KestrinLinesGet(lines, i, &length);
    CopyMemory(text + total, line, (SIZE_T)length);
    total += (SIZE_T)length;
    text[total++] = '\r';
    text[total++] = '\n';
  }
  out->Interface.lpVtbl->Add(&out->Interface, text, (int)total);
  VirtualFree(text, 0, MEM_RELEASE);
}

static void AddText(KestrinLines *lines, const char *text) {
  lines->Interface.lpVtbl->Add(&lines->Interface, text, lstrlenA(text));
}

/* The whole report into Name: the library's lines (each leak's note under
   it when the leaks were noted), then every site with its stack, then the
   noted leaks' groups by type and by heap. 1 when written. */
static int WriteReport(const char *name, const KestrinLeakCheck *check, const KestrinLines *lines) {
  KestrinLines all, joined;
  KestrinSiteOptions every = {0, 0, 1};
  const HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  int i, length, written = 0;
  DWORD done;
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  KestrinLinesInit(&all);
  KestrinLinesInit(&joined);
  if (check->Notes != NULL) {
    KestrinCheckAnnotate(check, lines, &all.Interface);
  } else {
    for (i = 0; i < KestrinLinesCount(lines); ++i) {
      const char *line = KestrinLinesGet(lines, i, &length);
      all.Interface.lpVtbl->Add(&all.Interface, line, length);
    }
  }
  if (check->Sites != NULL) {
    KestrinSitesWrite(check->Sites, &every, &all.Interface);
    AddText(&all, "");
  }
  if (check->Notes != NULL) {
    KestrinLeakNotesWriteGroups(check->Notes, KestrinGroupByType, 0, &all.Interface);
    AddText(&all, "");
    KestrinLeakNotesWriteGroups(check->Notes, KestrinGroupByHeap, 0, &all.Interface);
    AddText(&all, "");
  }
  Join(&all, &joined);
  if (KestrinLinesCount(&joined) == 1) {
    const char *text = KestrinLinesGet(&joined, 0, &length);
    written = WriteFile(file, text, (DWORD)length, &done, NULL) && done == (DWORD)length;
  }
  CloseHandle(file);
  KestrinLinesFree(&all);
  KestrinLinesFree(&joined);
  if (!written)
    DeleteFileA(name);
  return written;
}

/* The report file's name: the options', else the program's name with
   ".leaks.txt" for its extension. */
static void ReportName(const KestrinAtExitOptions *options, char name[MAX_PATH]) {
  DWORD length;
  int dot;
  if (options != NULL && options->ReportFile != NULL && options->ReportFile[0] != '\0') {
    lstrcpynA(name, options->ReportFile, MAX_PATH);
    return;
  }
  length = GetModuleFileNameA(NULL, name, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 12) {
    name[0] = '\0';
    return;
  }
  for (dot = (int)length; dot > 0 && name[dot - 1] != '.' && name[dot - 1] != '\\' && name[dot - 1] != '/';)
    --dot;
  if (dot > 0 && name[dot - 1] == '.')
    length = (DWORD)dot - 1;
  lstrcpyA(name + length, ".leaks.txt");
}

/* Whether the program is one of the Windows subsystem (it has windows, no console of its own). */
static int WindowsProgram(void) {
  const BYTE *base = (const BYTE *)GetModuleHandleA(NULL);
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

/* Shows the GBK Text where the program's user sees it. */
static void Tell(const char *text, int length, const KestrinAtExitOptions *options) {
  WCHAR *wide;
  int count;
  DWORD mode, done;
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  wide = (WCHAR *)VirtualAlloc(NULL, ((SIZE_T)length + 1) * sizeof(WCHAR), MEM_COMMIT | MEM_RESERVE,
                               PAGE_READWRITE);
  if (wide == NULL)
    return;
  count = MultiByteToWideChar(936, 0, text, length, wide, length);
  wide[count < 0 ? 0 : count] = 0;
  OutputDebugStringW(wide);
  if (options == NULL || !options->Quiet) {
    if (WindowsProgram()) {
      MessageBoxW(NULL, wide, L"Kestrin", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    } else if (error != NULL && error != INVALID_HANDLE_VALUE) {
      fflush(stdout);
      fflush(stderr);
      if (GetConsoleMode(error, &mode))
        WriteConsoleW(error, wide, (DWORD)count, &done, NULL);
      else
        WriteFile(error, text, (DWORD)length, &done, NULL);
    }
  }
  VirtualFree(wide, 0, MEM_RELEASE);
}

void KestrinReportAtExit(const KestrinLeakCheck *check, const KestrinLines *lines, int result,
                         const KestrinError *error, const KestrinAtExitOptions *options) {
  KestrinLines summary, joined;
  KestrinSiteOptions shown = {5, 0, 0};
  char name[MAX_PATH], line[MAX_PATH + 128];
  int length;
  if (result == 1)
    return;
  KestrinLinesInit(&summary);
  KestrinLinesInit(&joined);
  if (result < 0) {
    AddText(&summary, "Kestrin: the leak check at exit failed:");
    AddText(&summary, error != NULL ? error->Message : "");
  } else {
    ReportName(options, name);
    if (options != NULL && options->SummarySites > 0)
      shown.Top = options->SummarySites;
    if (check->Sites != NULL) {
      AddText(&summary, "Kestrin: this program leaked memory.");
      KestrinSitesWrite(check->Sites, &shown, &summary.Interface);
    } else {
      KestrinLeakSites *counted = KestrinSitesNew();
      unsigned blocks = 0;
      unsigned long long bytes = 0;
      int i;
      for (i = 0; counted != NULL && i < KestrinLinesCount(lines); ++i) {
        const char *text = KestrinLinesGet(lines, i, &length);
        KestrinSitesAddLine(counted, text, length);
      }
      KestrinSitesCounts(counted, &blocks, &bytes, NULL);
      KestrinSitesFree(counted);
      wsprintfA(line, "Kestrin: this program leaked memory: %u block%s, %u bytes (no stacks recorded).",
                blocks, blocks == 1 ? "" : "s", (unsigned)bytes);
      AddText(&summary, line);
    }
    if (name[0] != '\0' && WriteReport(name, check, lines))
      wsprintfA(line, check->Sites != NULL ? "The whole report, with the stacks: %s"
                                           : "The whole report: %s",
                name);
    else
      wsprintfA(line, "The report could not be written to %s.", name[0] != '\0' ? name : "a file");
    AddText(&summary, line);
  }
  Join(&summary, &joined);
  if (KestrinLinesCount(&joined) == 1) {
    const char *text = KestrinLinesGet(&joined, 0, &length);
    Tell(text, length, options);
  }
  KestrinLinesFree(&summary);
  KestrinLinesFree(&joined);
}
