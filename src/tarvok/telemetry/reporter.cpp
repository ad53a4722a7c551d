#include <nanobind/nanobind.h>

NB_MODULE(reporter, m) { (void)m; }
