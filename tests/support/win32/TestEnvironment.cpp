#include "tests/support/TestEnvironment.h"

#include <cstdlib>

// The C runtime's copy is what getenv reads; an empty value removes the name.
void SetTestEnvironment(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void RemoveTestEnvironment(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
}
