#pragma once
// What benchmarks read about processes and the machine: a process's CPU time
// so far and its resident size, the load average, and the descriptor limit.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace support {

// User plus system CPU time that process `pid` has used so far, in seconds
// (0 when it cannot be read).
double process_cpu_seconds(pid_t pid);

// Resident size of process `pid` in bytes (VmRSS; 0 when it cannot be read).
std::size_t process_resident_bytes(pid_t pid);

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them ("2.10 3.00 2.50").
std::string load_average();

// Raises this process's descriptor limit (inherited by the programs it
// starts) to its hard limit.
void raise_descriptor_limit();
std::size_t descriptor_limit();

}  // namespace support
