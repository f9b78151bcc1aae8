#pragma once
// Tests only: make the next BASS_Init calls fail with a given code, to reach
// paths a real device seldom takes (such as "already initialised" after a
// free). Any thread; never throws.
void BassFailNextInits(int count, int code);
// How many forced failures are still pending.
int BassPendingInitFailures();
