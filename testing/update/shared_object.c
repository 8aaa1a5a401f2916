/* An update that is not a program: an x86-64 shared library, whose ELF header passes for a
   position-independent executable. Run, it has no entry point to start from. */
int qm_shared_object_answer(void) { return 42; }
