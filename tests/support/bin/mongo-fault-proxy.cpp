// mongo-fault-proxy TARGET_PORT: a proxy on 127.0.0.1 in front of a MongoDB
// server (support::MongoFaultProxy) that spoils the replies it is told to.
// Prints "port <n>" once it listens, then reads commands from its input, one
// a line, until the input ends:
//   corrupt MARKER OFFSET [MASK]  the next reply to a request holding MARKER
//                                 has byte OFFSET XORed with MASK (hex, ff)
//   stall MARKER AFTER MS         ... stops after AFTER bytes for MS ms
//   disarm                        drops the faults not yet used
// Each command is answered "ok" (or "? <line>" when it is not understood).

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "support/mongo_fault_proxy.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mongo-fault-proxy TARGET_PORT\n";
    return 2;
  }
  support::MongoFaultProxy proxy(static_cast<std::uint16_t>(std::atoi(argv[1])));
  std::cout << "port " << proxy.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, marker;
    in >> command;
    if (command == "corrupt") {
      std::size_t offset = 0;
      std::string mask = "ff";
      in >> marker >> offset >> mask;
      proxy.corrupt_next(marker, offset, static_cast<std::uint8_t>(std::stoul(mask, nullptr, 16)));
    } else if (command == "stall") {
      std::size_t after = 0;
      long ms = 0;
      in >> marker >> after >> ms;
      proxy.stall_next(marker, after, std::chrono::milliseconds(ms));
    } else if (command == "disarm") {
      proxy.disarm();
    } else {
      std::cout << "? " << line << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
}
