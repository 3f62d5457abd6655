// All safetensors files of a model folder behind one name lookup: a single model.safetensors,
// or the shards that model.safetensors.index.json lists.
#pragma once

#include "io/SafeTensors.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace haldimere::runtime {

class WeightFiles {
public:
    // Throws LoadError when the folder has no weights, the index is broken or names a file
    // outside the folder, or a tensor appears in two files.
    // parallelFor spreads the reading (see MappedFile).
    static WeightFiles open(const std::filesystem::path& folder, const ParallelFor& parallelFor = {});

    bool contains(const std::string& name) const { return location_.count(name) != 0; }
    // Throws LoadError naming the missing tensor.
    TensorView tensor(const std::string& name) const;
    // The tensor's bytes for rewriting in place (the files are read into private memory, see
    // MappedFile), the first time they are asked for; null afterwards, when they may already
    // have been rewritten, and for a tensor without bytes.
    std::byte* claimForRewrite(const std::string& name) const;
    std::vector<std::string> tensorNames() const;

private:
    WeightFiles() = default;
    void add(SafeTensorsFile file);

    std::vector<SafeTensorsFile> files_;
    std::map<std::string, size_t> location_;  // tensor name -> index in files_
    mutable std::set<std::string> claimed_;
};

}  // namespace haldimere::runtime
