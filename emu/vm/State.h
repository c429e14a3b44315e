// The runner's own machine: without --fs and --vars, vm serves a volume and keeps a variable
// store in a state directory of the build tree, so what a person does there lasts. The
// volume is seeded with a README, a startup script and the images a person loads; later
// runs bring rebuilt images in but never replace a file the person changed.
#pragma once

#include <string>
#include <vector>

#include "emu/vm/Vm.h"

namespace emu {

struct SeedFile {
  std::string name;     // on the volume
  std::string content;
};

// The state directory vm uses by default: vm-state in the build tree that holds vm.
std::string DefaultStateDir(const std::string& vmExecutable);

// The files a fresh volume gets: README.txt, startup.nsh and the images found for the names
// in imageNames (the firmware build's NAME.efi, else the host build's NAME.so, both as
// NAME.efi on the volume).
std::vector<SeedFile> SeedFiles(const VmOptions& options, const std::string& vmExecutable,
                                const std::string& stateDir, const std::vector<std::string>& imageNames);

// Writes the seed files into volume, remembering in manifest what was written: a file is
// written when the volume has none of that name and it was never seeded, or when it is still
// as last seeded and its content changed. Files the person changed or removed stay as they are.
// Returns the names written, or false with a message.
bool SeedVolume(const std::string& volume, const std::string& manifest, const std::vector<SeedFile>& files,
                std::vector<std::string>* written, std::string* error);

// Fills in the default volume (no --fs) and store (no --vars) from options.stateDir (or the
// default), creating and seeding them, and holds the directory's lock for the rest of the
// process so two machines never share one store. banner: the line vm shows about it.
bool UseDefaultState(VmOptions* options, const std::string& vmExecutable, std::string* banner,
                     std::string* error);

}  // namespace emu
