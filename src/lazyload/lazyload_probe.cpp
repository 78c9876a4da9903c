// A library for the loader's test: functions whose arguments fill every
// integer and vector register and spill onto the stack, a variadic one, and
// one that returns a large record through the caller's memory.
#include <cstdarg>

extern "C" {

struct ProbeOut {
  long ints[9];
  double reals[10];
};

ProbeOut probe_args(long i0, double r0, long i1, double r1, long i2, double r2, long i3, double r3, long i4,
                    double r4, long i5, double r5, long i6, double r6, long i7, double r7, double r8, double r9,
                    long i8) {
  return {{i0, i1, i2, i3, i4, i5, i6, i7, i8}, {r0, r1, r2, r3, r4, r5, r6, r7, r8, r9}};
}

double probe_vsum(int n, ...) {
  va_list ap;
  va_start(ap, n);
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += va_arg(ap, double);
  va_end(ap);
  return sum;
}

long probe_twice(long x) { return 2 * x; }

}  // extern "C"
