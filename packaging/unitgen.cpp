// Writes the systemd units the package ships, from the same code that
// `tolvane -install` uses, so the two never drift apart.
//   ordwyn_unitgen system|user APPFOLDER/ OUTPUT
#include <fstream>
#include <iostream>
#include <string>

#include "service/ClientService.h"
#include "service/ServiceUnit.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ordwyn_unitgen system|user APPFOLDER/ OUTPUT\n";
    return 2;
  }
  const std::string kind = argv[1], folder = argv[2];
  ClientService service;
  const ServiceUnitOptions options = kind == "user" ? UserUnitOptions() : SystemUnitOptions(folder);
  std::ofstream out(argv[3], std::ios::trunc);
  out << ServiceApplication::UnitText(service, folder + "tolvane", options);
  return out ? 0 : 1;
}
