// The matter library: one folder per matter under "Matters", random identifiers, and the
// library database that logs matters created and deleted.
#include "HaldimereCore/store/MatterLibrary.h"

#include "HaldimereCore/text/Hex.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace haldimere {

namespace {

const char* const matterDatabase = "matter.sqlite";

// Identifiers become folder names, so one that could leave the "Matters" folder ("..", a path
// with separators) names no matter at all.
bool isPlainName(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// The shortest decimal text that reads back as the same double, whatever the process locale.
std::string shortestDecimal(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string embedderID(const std::shared_ptr<const Embedder>& embedder) {
    return embedder ? embedder->id() : "none";
}

} // namespace

MatterLibrary::MatterLibrary(std::filesystem::path root, std::shared_ptr<const Embedder> embedder,
                             SQLiteDB db)
    : root_(std::move(root)), embedder_(std::move(embedder)), db_(std::move(db)) {}

MatterLibrary MatterLibrary::openAt(std::filesystem::path root,
                                    std::shared_ptr<const Embedder> embedder) {
    std::filesystem::create_directories(root / "Matters");
    SQLiteDB db = SQLiteDB::open((root / "library.sqlite").string());
    db.exec(std::string(AuditLog::schema));
    return MatterLibrary(std::move(root), std::move(embedder), std::move(db));
}

std::string MatterLibrary::newIdentifier() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The system could not supply random numbers.");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    const std::string hex = lowercaseHex(bytes.data(), bytes.size());
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20);
}

std::filesystem::path MatterLibrary::folder(const std::string& id) const {
    return root_ / "Matters" / id;
}

std::vector<MatterInfo> MatterLibrary::matters() const {
    std::vector<MatterInfo> result;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root_ / "Matters", error), end; !error && it != end;
         it.increment(error)) {
        const std::string id = it->path().filename().string();
        if (id.starts_with(".")) continue;
        std::error_code missing;
        if (!std::filesystem::exists(folder(id) / matterDatabase, missing)) continue;
        try {
            result.push_back(MatterStore::open(id, folder(id), embedder_).info());
        } catch (const StoreError&) {
            // An unreadable matter is left out of the list.
        } catch (const std::filesystem::filesystem_error&) {
            // An unreadable matter is left out of the list.
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const MatterInfo& a, const MatterInfo& b) {
        return a.created > b.created;
    });
    return result;
}

MatterStore MatterLibrary::open(const std::string& id) const {
    if (!isPlainName(id) || !std::filesystem::exists(folder(id) / matterDatabase)) {
        throw StoreError::noSuchMatter();
    }
    return MatterStore::open(id, folder(id), embedder_);
}

MatterStore MatterLibrary::create(const std::string& name) {
    const std::string id = newIdentifier();
    MatterStore store = MatterStore::open(id, folder(id), embedder_);
    const double created = secondsSince1970(currentDate());
    using Value = SQLiteDB::Value;
    store.db().writeTransaction([&] {
        store.db().run("INSERT INTO meta(key,value) VALUES('name',?),('created',?),('embedder',?)",
                       {Value::text(name), Value::text(shortestDecimal(created)),
                        Value::text(embedderID(embedder_))});
        AuditLog::append(store.db(), "created", {{"embedder", embedderID(embedder_)}},
                         currentDate());
    });
    db_.writeTransaction([&] {
        AuditLog::append(db_, "matter_created", {{"matter", id}}, currentDate());
    });
    return store;
}

void MatterLibrary::rename(const std::string& id, const std::string& newName) const {
    MatterStore store = open(id);
    store.db().writeTransaction([&] {
        store.db().run("UPDATE meta SET value=? WHERE key='name'",
                       {SQLiteDB::Value::text(newName)});
        AuditLog::append(store.db(), "renamed", nlohmann::json::object(), currentDate());
    });
}

void MatterLibrary::deleteMatter(const std::string& id) {
    if (!isPlainName(id)) throw StoreError::noSuchMatter();
    std::int64_t documents = 0;
    try {
        documents = static_cast<std::int64_t>(open(id).documents().size());
    } catch (const StoreError&) {
        // A matter that cannot be read still goes; it counts as empty.
    } catch (const std::filesystem::filesystem_error&) {
    }
    const std::filesystem::path matterFolder = folder(id);
    // remove_all of a missing folder succeeds quietly; a missing matter is the file system's
    // "no such file" error instead, and nothing is logged.
    if (!std::filesystem::exists(matterFolder)) {
        throw std::filesystem::filesystem_error(
            "cannot remove", matterFolder,
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::filesystem::remove_all(matterFolder);
    db_.writeTransaction([&] {
        AuditLog::append(db_, "matter_deleted", {{"matter", id}, {"documents", documents}},
                         currentDate());
    });
}

std::vector<LogEntry> MatterLibrary::log() const {
    return AuditLog::entries(db_);
}

} // namespace haldimere
