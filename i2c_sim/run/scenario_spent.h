// The end of a run whose scenario is spent.
#pragma once

// Traces the figures that show a leak, says on standard error after how many exchanges the
// scenario was spent, and ends the program with its own status.
[[noreturn]] void endSpentRun(long exchanges);
