#pragma once
// Gives memory the process no longer uses back to the system, once a pass of
// the main loop. Any thread; never throws.

void TrimWorkingSet();
