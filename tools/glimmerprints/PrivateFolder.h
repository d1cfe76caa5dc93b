#pragma once
// The data folder holds customers' addresses and photographs: it is the service user's alone.

#include <filesystem>

namespace glimmer {

// Gives `dir` the mode 0700. When it was open to group or others (made by an earlier version
// or under a loose umask), everything in it also loses its group and other permissions, so
// that nothing stays readable should the folder be opened again. Throws std::runtime_error
// naming the path and the reason when a mode cannot be changed.
void MakePrivate(const std::filesystem::path& dir);

}  // namespace glimmer
