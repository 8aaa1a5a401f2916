/* Test game: writes "<own file name>.txt" beside itself, then exits with a chosen code.
 *
 * The file holds the working folder the program was started in, so a test can check both that
 * the program ran and where. Exit code: the first argument, else EXIT_CODE (build time).
 * Lifetime: the second argument in milliseconds, else SLEEP_MS (build time), so a test can
 * find it running. Codes stay below 256: Wine passes only the low 8 bits to its parent. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#ifndef EXIT_CODE
#define EXIT_CODE 0
#endif
#ifndef SLEEP_MS
#define SLEEP_MS 0
#endif

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 90;
  wcscat(path, L".txt");

  wchar_t cwd[MAX_PATH];
  DWORD c = GetCurrentDirectoryW(MAX_PATH, cwd);
  if (c == 0 || c >= MAX_PATH) return 91;

  FILE* out = _wfopen(path, L"wb");
  if (out == NULL) return 92;
  /* UTF-8, so the test reads the folder name as the system shows it. */
  char cwd_utf8[MAX_PATH * 4];
  int len = WideCharToMultiByte(CP_UTF8, 0, cwd, -1, cwd_utf8, sizeof cwd_utf8, NULL, NULL);
  if (len <= 0) return 93;
  fprintf(out, "cwd=%s\n", cwd_utf8);
  if (fclose(out) != 0) return 94;

  int code = argc > 1 ? _wtoi(argv[1]) : EXIT_CODE;
  int sleep_ms = argc > 2 ? _wtoi(argv[2]) : SLEEP_MS;
  if (sleep_ms > 0) Sleep((DWORD)sleep_ms);
  return code;
}
