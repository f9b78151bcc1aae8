#pragma once
// How the service control handler's power events reach the PowerEvents
// object that listens, for the win32 facilities only.
//
// Threads: any. Nothing throws.

// Hands a suspend (true) or resume (false) announcement to the listening
// PowerEvents, if any, and returns when its handler has returned, or after
// the wait the system grants a service for a suspend.
void DeliverPowerEvent(bool suspending);

// The service control manager delivers power events from now on (true): the
// window's own broadcasts are then ignored, as each announcement would come twice.
void SetPowerEventsFromServiceManager(bool on);
