#pragma once
// The daemon's milestones in the system's event log under its event source
// name, and the source's registration.
//
// Threads: any thread. EventLogInfo/EventLogError never throw;
// InstallEventSource throws std::runtime_error when a registration the
// system keeps cannot be written.
#include <string>

constexpr const char* EventSourceName = "Ordwyn Client Service";

void InstallEventSource();
void EventLogInfo(const std::string& text);
void EventLogError(const std::string& text);
