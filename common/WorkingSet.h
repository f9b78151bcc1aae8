#pragma once
// Gives memory the process no longer uses back to the system; the main loop
// calls it every few seconds. Any thread; never throws.

void TrimWorkingSet();
