// glibc serialises its time zone state (mktime and localtime_r, used by Date and console) with an
// internal lock that ThreadSanitizer cannot see, so their accesses would read as races.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
