#pragma once
// The test process's own environment, which the code under test reads.
#include <string>

void SetTestEnvironment(const std::string& name, const std::string& value);
void RemoveTestEnvironment(const std::string& name);
