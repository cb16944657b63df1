/* Link script of the shared library, added to the linker's own (INSERT).
   The static initialisers of every archive member (the folder libraries
   the library is made of) go into the section talvenor_deferred_init
   instead of .init_array, so that the loader does not run them when it
   loads the library: the library's check at load (shared_library.cc) runs
   them, between the two bounds below, once it has found that none of the
   names they register is taken. They keep the order the loader would give
   them: by init_priority first, then in link order. */
SECTIONS
{
  talvenor_deferred_init :
  {
    PROVIDE_HIDDEN (__start_talvenor_deferred_init = .);
    KEEP (*.a:*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP (*.a:*(.init_array))
    PROVIDE_HIDDEN (__stop_talvenor_deferred_init = .);
  }
}
INSERT BEFORE .init_array;
