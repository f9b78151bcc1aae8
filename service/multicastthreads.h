#pragma once
// Starting and stopping the multicast receivers of the request list; the
// service module's ManageMulticastThreads, StopMulticastThreads and its exit
// stop are these.
//
// Threads: the service thread only. Each holds multicastlock for its whole
// run, waits for receivers included (receivers never take the lock). An
// error creating a receiver (std::bad_alloc, std::system_error) reaches the
// caller.
// Starts a receiver for every updated active entry without one; stops the
// receiver of every updated inactive entry. Logs nothing.
void ManageMulticastList();

// Stops every receiver and empties the list. With `logged` (service exit) it
// writes "Stopping multicast threads", one "Stopping multicast thread[i]" per
// running receiver and "Multicast threads stopped" — nothing for an empty list.
void StopMulticastList(bool logged);
