/* A library the offered build below is linked against and that no system has: built only so
   that the link succeeds, never installed or put beside the program. */
const char* qm_absent_library_version(void) { return "absent"; }
