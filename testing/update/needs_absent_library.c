/* An update that cannot start on this system: a program that would answer the launcher's
   self-check as the offered version, but needs a library the system lacks (as a release built
   on a newer distribution would), so the dynamic loader stops it before main. */
#include <stdio.h>
#include <string.h>

const char* qm_absent_library_version(void);

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--self-check") == 0) {
    printf("quelmoria %s\n", OFFERED_VERSION);
    return qm_absent_library_version() != NULL ? 0 : 1;
  }
  return 0;
}
