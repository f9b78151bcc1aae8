#pragma once
// Lines describing the machine, for the head of the service log.
#include <string>
#include <vector>

std::vector<std::string> DescribeOperatingSystem();
std::vector<std::string> DescribeProcessor();
// Memory status, and the size and free space of the disk holding `folder`.
std::vector<std::string> DescribeMemory(const std::string& folder);
