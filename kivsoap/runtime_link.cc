/*
 * Linked into libkivsoap.so only.  The SOAP runtime is linked in from
 * Debian's static archive, whose code was compiled for executables: it
 * refers to std::nothrow PC-relative, which in a shared object can point
 * only at a definition inside that object.  The link maps the symbol to
 * this tag (-Wl,--defsym in CMakeLists.txt); a std::nothrow_t carries no
 * state, and operator new(size_t, const nothrow_t &) never looks at which
 * object it was given.
 */
extern "C" {
__attribute__((visibility("hidden"))) extern const char kivsoap_nothrow_tag[1];
const char kivsoap_nothrow_tag[1] = {0};
}
