// The program-installation library and the names of its fourteen entry
// points, in the order they are looked up. A library that stands in for it
// exports exactly these names.
#pragma once

constexpr const char* APPSHELF_MODULE = "APPSHELF";
constexpr int APPSHELF_ENTRY_COUNT = 14;

constexpr const char* APPSHELF_ENTRY_NAMES[APPSHELF_ENTRY_COUNT] = {
    "appshelf_add_program",         // add a program to the shell's list
    "appshelf_change_program",      // change a program's entry
    "appshelf_close_ini",           // close an INI file
    "appshelf_create_group",        // create a program group
    "appshelf_destroy_group",       // destroy a program group
    "appshelf_open_ini",            // open an INI file
    "appshelf_query_ini_string",    // query a string in an INI file
    "appshelf_query_program_titles",// query the titles of the programs
    "appshelf_remove_program",      // remove a program
    "appshelf_write_ini_data",      // write data to an INI file
    "appshelf_write_ini_string",    // write a string to an INI file
    "appshelf_init_ini_file",       // initialise an INI file
    "appshelf_init_library",        // initialise the library
    "appshelf_init_ini_files",      // initialise the INI files
};
