// Stand-in for the program-installation library: exports the fourteen entry
// points by name. Built once whole and once without the last one.
#define ENTRY(name) extern "C" int name() { return 0; }
ENTRY(appshelf_add_program)
ENTRY(appshelf_change_program)
ENTRY(appshelf_close_ini)
ENTRY(appshelf_create_group)
ENTRY(appshelf_destroy_group)
ENTRY(appshelf_open_ini)
ENTRY(appshelf_query_ini_string)
ENTRY(appshelf_query_program_titles)
ENTRY(appshelf_remove_program)
ENTRY(appshelf_write_ini_data)
ENTRY(appshelf_write_ini_string)
ENTRY(appshelf_init_ini_file)
ENTRY(appshelf_init_library)
#ifndef APPSHELF_LACK_LAST
ENTRY(appshelf_init_ini_files)
#endif
