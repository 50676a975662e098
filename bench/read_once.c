/*
 * read_once.c - the floor of any comparison of two logs: each file named
 * read once, front to back, in 1 MiB chunks, and nothing done with the bytes
 * but counting them (bench/sparse_bench.sh).
 *   read_once FILE...
 */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
  static char chunk[1 << 20];
  unsigned long long total = 0;
  int i;
  for (i = 1; i < argc; ++i) {
    DWORD got = 0;
    HANDLE file = CreateFileA(argv[i], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "read_once: cannot open %s (error %lu)\n", argv[i], GetLastError());
      return 2;
    }
    while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got != 0)
      total += got;
    CloseHandle(file);
  }
  printf("%llu\n", total);
  return 0;
}
