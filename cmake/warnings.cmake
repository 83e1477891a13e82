# Compiler warnings for every build of the project (the program with its tests and benchmarks,
# and the fuzz targets). -Werror is an option: the Makefile's builds and CI turn it on, so a
# warning stops them; a plain CMake build (a packager's, a newer compiler's new warning) keeps
# going with the warning shown.
include_guard(DIRECTORY)
option(TAMBIX_WERROR "Treat compiler warnings as errors (the Makefile and CI turn this on)" OFF)
add_compile_options(-Wall -Wextra)
if(TAMBIX_WERROR)
  add_compile_options(-Werror)
endif()
