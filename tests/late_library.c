// A library that only late_dlopen loads, so its dlopen maps it afresh and
// passes the dynamic loader's breakpoint.
int late_library_answer(void) { return 42; }
