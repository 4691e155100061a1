// How a benchmark reports a comparison with its baseline: one line per
// ratio, in the form that ./run bench gathers into its summary at the end
// ("...: ratio R.RR (goal <= G.GG)").
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

// The median of "values" (the upper one of an even count); 0 when empty.
inline double QORBenchMedian(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Prints "WORK: OURS X ms, BASELINE Y ms: ratio R (goal <= G) VERDICT", the
// two sides given in seconds. A goal of 0 prints no goal and no verdict.
inline void QORBenchPrintRatio(const char* work, const char* ours, double oursSeconds,
                               const char* baseline, double baselineSeconds, double goal) {
  if (!(oursSeconds > 0) || !(baselineSeconds > 0)) {
    printf("%s: no measurement\n", work);
    return;
  }
  double ratio = oursSeconds / baselineSeconds;
  printf("%s: %s %.1f ms, %s %.1f ms: ratio %.2f", work, ours, oursSeconds * 1000, baseline,
         baselineSeconds * 1000, ratio);
  if (goal > 0) printf(" (goal <= %.2f) %s", goal, ratio <= goal ? "met" : "MISSED");
  printf("\n");
  fflush(stdout);
}

// Prints "WORK: A X/s, B Y/s: ratio R (goal <= G) VERDICT" for two rates,
// the ratio being A's rate over B's. A goal of 0 prints no goal and no
// verdict.
inline void QORBenchPrintRateRatio(const char* work, const char* a, double aPerSecond,
                                   const char* b, double bPerSecond, double goal) {
  if (!(aPerSecond > 0) || !(bPerSecond > 0)) {
    printf("%s: no measurement\n", work);
    return;
  }
  double ratio = aPerSecond / bPerSecond;
  printf("%s: %s %.0f/s, %s %.0f/s: ratio %.2f", work, a, aPerSecond, b, bPerSecond, ratio);
  if (goal > 0) printf(" (goal <= %.2f) %s", goal, ratio <= goal ? "met" : "MISSED");
  printf("\n");
  fflush(stdout);
}

// Prints "WORK: OURS X UNIT, BASELINE Y UNIT: ratio R (goal <= G) VERDICT"
// for two amounts of the same unit (memory, say), the ratio being ours over
// the baseline's. A goal of 0 prints no goal and no verdict.
inline void QORBenchPrintAmountRatio(const char* work, const char* ours, double oursAmount,
                                     const char* baseline, double baselineAmount,
                                     const char* unit, double goal) {
  if (!(oursAmount > 0) || !(baselineAmount > 0)) {
    printf("%s: no measurement\n", work);
    return;
  }
  double ratio = oursAmount / baselineAmount;
  printf("%s: %s %.1f %s, %s %.1f %s: ratio %.2f", work, ours, oursAmount, unit, baseline,
         baselineAmount, unit, ratio);
  if (goal > 0) printf(" (goal <= %.2f) %s", goal, ratio <= goal ? "met" : "MISSED");
  printf("\n");
  fflush(stdout);
}
