// Reading the small files of a model folder (config.json, tokenizer files, chat templates, the
// weight index): the folder comes from outside, so a file must be a regular file reached without
// a symbolic link, of bounded size, and its JSON of bounded nesting.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace haldimere::runtime {

// Deeper than any real model file nests; the tokenizer builders recurse within it.
constexpr int maxJsonDepth = 64;
// The largest small file read whole: the biggest real tokenizer.json is a few tens of MB.
constexpr std::size_t maxModelFileBytes = std::size_t{512} << 20;

// Opens a file of a model folder read-only without blocking (a FIFO would wait for a writer for
// ever) and without following a symbolic link, and checks that it is a regular file. Returns
// the open descriptor, which the caller closes. Throws LoadError naming the file.
int openModelFile(const std::filesystem::path& path);

// The whole content of a model folder's file, at most maxModelFileBytes. Throws LoadError.
std::string readModelFile(const std::filesystem::path& path);

// Parses JSON text read from the file `fileName`, refusing nesting deeper than maxJsonDepth.
// Throws LoadError naming the file when it is not valid JSON or nests too deeply.
nlohmann::json parseModelJson(const std::string& text, const std::string& fileName);
nlohmann::ordered_json parseOrderedModelJson(const std::string& text, const std::string& fileName);

} // namespace haldimere::runtime
