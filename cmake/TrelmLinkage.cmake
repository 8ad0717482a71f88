# How the two shared libraries call into themselves and into each other.
#
# A short loop after idle time finds every page it touches cold: each
# distinct page of code or data costs a TLB miss, and on a virtual machine
# that is a walk of two page tables. Calls through the procedure linkage
# table add a page of stubs and a lazy-binding slot to every call into the
# other library, and, because our functions have default visibility, to
# calls between the translation units of the same library as well (the
# linker must allow a program to interpose them). So:
#   -fno-plt                        calls into another library load the
#                                   target from the GOT, no stub;
#   -fno-semantic-interposition     a call within one translation unit goes
#                                   straight to the definition, which may be
#                                   inlined;
#   -Bsymbolic-functions            a call to a function of the same library
#                                   binds to it at link time;
#   -z now                          the GOT is filled at load time, as
#                                   -fno-plt needs, rather than on first call.
# A program can no longer interpose the libraries' own functions on their
# internal calls, which no program should do; data (statics of inline
# functions, typeinfo) stays shared with the program.
add_library(trelm_library_linkage INTERFACE)
target_compile_options(trelm_library_linkage INTERFACE -fno-plt -fno-semantic-interposition)
target_link_options(trelm_library_linkage INTERFACE "LINKER:-Bsymbolic-functions" "LINKER:-z,now")
