// Opens a model folder's weight files and indexes their tensors by name.
#include "ModelRuntime/io/WeightFiles.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelConfig.h"

#include <algorithm>
#include <set>

namespace haldimere::runtime {

// Looks for weights in this order: the index file, then a single model.safetensors, then every
// .safetensors file in the folder.
WeightFiles WeightFiles::open(const std::filesystem::path& folder) {
    WeightFiles weights;
    std::filesystem::path index = folder / "model.safetensors.index.json";
    std::error_code error;
    // An error from exists counts as absent, so the search falls through to the next form.
    if (std::filesystem::exists(index, error)) {
        nlohmann::json json = readJsonFile(index);
        auto map = json.is_object() ? json.find("weight_map") : json.end();
        if (!json.is_object() || map == json.end() || !map->is_object()) {
            throw LoadError("The model's model.safetensors.index.json has no weight_map.");
        }
        // Many tensors share one shard. The set opens each shard once, in sorted order.
        std::set<std::string> fileNames;
        for (const auto& [tensor, file] : map->items()) {
            if (!file.is_string()) {
                throw LoadError("The model's weight_map gives tensor " + tensor + " no file name.");
            }
            // The index is outside input: it may only name plain files beside it.
            std::string name = file.get<std::string>();
            // These checks keep folder / name a direct child of the folder. A name containing '/'
            // could otherwise point into a subfolder or be an absolute path.
            if (name.empty() || name.find('/') != std::string::npos || name == "." ||
                name == "..") {
                throw LoadError("The model's weight_map names the file \"" + name +
                                "\", which is not a file of the model folder.");
            }
            fileNames.insert(name);
        }
        // add throws if two shards hold the same tensor name.
        for (const std::string& name : fileNames)
            weights.add(SafeTensorsFile::open(folder / name));
        // Every tensor in the map must sit in the shard the map names. Tensors found in shards but
        // absent from the map are kept without this check.
        for (const auto& [tensor, file] : map->items()) {
            auto found = weights.location_.find(tensor);
            if (found == weights.location_.end() ||
                weights.files_[found->second].fileName() != file.get<std::string>()) {
                throw LoadError("The model's weight_map places tensor " + tensor + " in " +
                                file.get<std::string>() + ", which does not hold it.");
            }
        }
        return weights;
    }
    if (std::filesystem::exists(folder / "model.safetensors", error)) {
        weights.add(SafeTensorsFile::open(folder / "model.safetensors"));
        return weights;
    }
    std::vector<std::filesystem::path> paths;
    // If the folder cannot be read, the iterator is empty and the error below reports no weights.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".safetensors") paths.push_back(entry.path());
    }
    if (paths.empty()) throw LoadError("The model folder has no .safetensors weights.");
    // Sorting fixes the opening order and so each file's position in files_.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths)
        weights.add(SafeTensorsFile::open(path));
    return weights;
}

void WeightFiles::add(SafeTensorsFile file) {
    // Every tensor name of the file is recorded before the file is stored. position is the index
    // the file gets from the push_back below.
    size_t position = files_.size();
    for (const std::string& name : file.tensorNames()) {
        if (!location_.emplace(name, position).second) {
            throw LoadError("The model's tensor " + name + " appears in two files.");
        }
    }
    files_.push_back(std::move(file));
}

// Finds the file by name in location_, then asks that file for the view.
TensorView WeightFiles::tensor(const std::string& name) const {
    auto found = location_.find(name);
    if (found == location_.end()) throw LoadError("The model has no tensor " + name + ".");
    return files_[found->second].tensor(name);
}

void WeightFiles::releasePages(const std::string& name) const {
    auto found = location_.find(name);
    if (found == location_.end()) throw LoadError("The model has no tensor " + name + ".");
    files_[found->second].releasePages(name);
}

// The names are sorted across all files, because location_ is a std::map.
std::vector<std::string> WeightFiles::tensorNames() const {
    std::vector<std::string> names;
    for (const auto& entry : location_)
        names.push_back(entry.first);
    return names;
}

} // namespace haldimere::runtime
