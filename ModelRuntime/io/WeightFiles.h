// All safetensors files of a model folder behind one name lookup: a single model.safetensors,
// or the shards that model.safetensors.index.json lists.
#pragma once

#include "ModelRuntime/io/SafeTensors.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace haldimere::runtime {

class WeightFiles {
  public:
    // Throws LoadError when the folder has no weights, the index is broken or names a file
    // outside the folder, or a tensor appears in two files.
    static WeightFiles open(const std::filesystem::path& folder);

    bool contains(const std::string& name) const { return location_.count(name) != 0; }
    // Throws LoadError naming the missing tensor.
    TensorView tensor(const std::string& name) const;
    // The tensor's pages leave this process's memory, once a repacked copy holds its contents
    // (see MappedFile::releasePages).
    void releasePages(const std::string& name) const;
    std::vector<std::string> tensorNames() const;

  private:
    WeightFiles() = default;
    void add(SafeTensorsFile file);

    std::vector<SafeTensorsFile> files_;
    std::map<std::string, size_t> location_; // tensor name -> index in files_
};

} // namespace haldimere::runtime
