// Checks of the invariants that the code states beside its records.
//
// CHECK(bCondition, "invariant") costs nothing in a release build.  In the
// builds that the tests run under the sanitizers, in the fuzz build and in a
// Debug build (FERRYGATE_CHECKS, set by CMake), a condition that does not
// hold writes "ferrygate: check failed: INVARIANT (FILE:LINE)" on standard
// error and aborts, so that the run stops where the invariant broke.  A check
// never changes what the code does: the condition must have no side effect.
#pragma once

// Write the failed check's line and abort.  szDetail, when not null, is
// written on the line after it (the states of the record, say).
[[noreturn]] void FailCheck(const char *szInvariant, const char *szFile, int nLine, const char *szDetail);

#if FERRYGATE_CHECKS
const bool CHECKS_ON = true;
#define CHECK(bCondition, szInvariant) \
    ((bCondition) ? (void)0 : FailCheck(szInvariant, __FILE__, __LINE__, nullptr))
// The same, with a text (const char *) made only when the check fails.
#define CHECK_WITH(bCondition, szInvariant, szDetail) \
    ((bCondition) ? (void)0 : FailCheck(szInvariant, __FILE__, __LINE__, szDetail))
#else
const bool CHECKS_ON = false;   // a check that needs a loop returns at once on it
// The condition still compiles (and its names count as used), never runs.
#define CHECK(bCondition, szInvariant) ((void)sizeof(!(bCondition)))
#define CHECK_WITH(bCondition, szInvariant, szDetail) ((void)sizeof(!(bCondition)))
#endif
