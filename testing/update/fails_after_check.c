/* An update that passes the launcher's self-check and then fails in its start, as a release
   would that dies on a module, schema or renderer this system lacks (ABORTS), or that hangs
   before its window (HANGS). It never shows a page, so the launcher must take it back. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--self-check") == 0) {
    printf("quelmoria %s\n", OFFERED_VERSION);
    return 0;
  }
#ifdef HANGS
  for (;;) pause();
#else
  abort();
#endif
}
