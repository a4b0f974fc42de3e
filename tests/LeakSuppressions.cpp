// Leaks LeakSanitizer is to overlook in the tests: x265 3.5 loses memory on every encoder it
// opens and closes (the third copy of the parameters made by x265_encoder_open, the strings
// each copy duplicates, the loop-filter state of every row but the first). Its frames lack
// frame pointers, so the quick unwinder often cannot see which x265 function allocated: the
// whole library is named. An encoder we forget to close still shows, as its pool's threads
// stay behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
