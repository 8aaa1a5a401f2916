/* Test launcher stub: starts another program and exits at once, the way a game's own small
 * launcher does. The program is TARGET (build time, "/" or "\\" between names), a path relative
 * to this program's folder, started with that folder as its working folder. Exit code 0 when
 * the start succeeded. */
#include <string.h>
#include <wchar.h>
#include <windows.h>

#ifndef TARGET
#define TARGET "bin/game.exe"
#endif
#define WIDE_(text) L##text
#define WIDE(text) WIDE_(text)

int wmain(void) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 90;
  wchar_t* slash = wcsrchr(folder, L'\\');
  if (slash == NULL) return 91;
  *slash = 0;

  wchar_t target[MAX_PATH * 2];
  if (wcslen(folder) + 1 + wcslen(WIDE(TARGET)) >= MAX_PATH) return 92;
  wcscpy(target, folder);
  wcscat(target, L"\\");
  wcscat(target, WIDE(TARGET));
  for (wchar_t* c = target; *c != 0; ++c) {
    if (*c == L'/') *c = L'\\';
  }

  wchar_t command[MAX_PATH * 2 + 3];
  wcscpy(command, L"\"");
  wcscat(command, target);
  wcscat(command, L"\"");

  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(target, command, NULL, NULL, FALSE, 0, NULL, folder, &si, &pi)) return 93;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
