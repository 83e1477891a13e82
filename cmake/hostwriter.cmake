# tambix_hostwriter: test support that writes host files byte-exactly (tests/support/host_writer*),
# used by the tests, the demo host, the benchmarks and the fuzz seeds; never linked into the
# program. Included by each of them; the first include defines the library.
#
# It uses only the byte-order helpers of common/coding.h (a header), so it links no module.
include_guard(GLOBAL)

get_filename_component(tambix_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB tambix_hostwriter_sources CONFIGURE_DEPENDS
     ${tambix_root}/tests/support/host_writer*.cc)
add_library(tambix_hostwriter STATIC ${tambix_hostwriter_sources})
target_include_directories(tambix_hostwriter PRIVATE ${tambix_root}/src)
# Its users include it as "support/host_writer.h" (tests, fuzz) or "host_writer.h" (benchmarks).
target_include_directories(tambix_hostwriter PUBLIC ${tambix_root}/tests
                           ${tambix_root}/tests/support)
