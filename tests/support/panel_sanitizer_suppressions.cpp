// Reports that ThreadSanitizer makes about the drawing libraries, not about this program:
// Pango matches fonts on a thread of its own and hands the result over with GLib's
// synchronisation, which the sanitizer cannot see in these uninstrumented libraries. The
// sanitizer only takes this from the executable, so every test program links it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n";
}
#endif
