// The shared library's own translation unit. Everything the library holds
// comes from the folder libraries it links whole; see CMakeLists.txt.
