/* Demo game: a small window titled WINDOW_TITLE (build time, UTF-8) that closes by itself after
 * LIFETIME_MS (build time) or when the user closes it. Exit code 0. */
#include <windows.h>

#ifndef WINDOW_TITLE
#define WINDOW_TITLE "Jeu de démonstration"
#endif
/* Two steps are needed because ## pastes its argument unexpanded: WIDE expands WINDOW_TITLE to its
   string first, whereas WIDE_ used directly would produce the token LWINDOW_TITLE. */
#define WIDE_(text) L##text
#define WIDE(text) WIDE_(text)
#ifndef LIFETIME_MS
#define LIFETIME_MS 60000
#endif

#define LIFETIME_TIMER 1

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      /* DestroyWindow sends WM_DESTROY, so a timed close and a close by the user both reach
         PostQuitMessage and end the message loop. */
      if (wparam == LIFETIME_TIMER) DestroyWindow(window);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      /* BeginPaint also marks the window as painted; without it Windows would keep sending
         WM_PAINT. */
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      DrawTextW(dc, WIDE(WINDOW_TITLE), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)previous;
  (void)command_line;
  WNDCLASSW window_class;
  ZeroMemory(&window_class, sizeof window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursor(NULL, IDC_ARROW);
  /* A system colour used as a brush is passed as its index plus one, so that index 0 stays
     distinct from a null brush. */
  window_class.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"QmDemoGame";
  if (!RegisterClassW(&window_class)) return 1;

  HWND window = CreateWindowW(L"QmDemoGame", WIDE(WINDOW_TITLE), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 480, 270, NULL, NULL, instance, NULL);
  if (window == NULL) return 1;
  ShowWindow(window, show);
  UpdateWindow(window);
  SetTimer(window, LIFETIME_TIMER, LIFETIME_MS, NULL);

  MSG message;
  /* GetMessageW gives 0 for WM_QUIT and -1 on error, so testing for above zero ends the loop in
     both cases. */
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
