// The lines keepmount prints that people and scripts already match byte for byte. They
// name functions and calls this code no longer has (the tools are started with
// posix_spawn, by PartitionTools and not by ConstFs), and they stay as they are all the
// same: a log line is an interface. Everything around them is named for what it does.
#pragma once

namespace keptText {

// The prefix of each failure line of the partition reader, and of the writer.
constexpr char kReadFailed[] = "ConstFs::readFromConst failed, ";
constexpr char kWriteFailed[] = "ConstFs::writeRecord failed, ";

// What follows the prefix when no pipe could be made, ...
constexpr char kPipeFailed[] = "pipe failed\n";
// ... when no process could be made for a tool, ...
constexpr char kSpawnFailed[] = "fork failed\n";
// ... and when the process could not run the tool (it is missing or not executable).
constexpr char kToolNotRun[] = "execl failed\n";

}  // namespace keptText
