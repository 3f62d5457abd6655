// SessionRecord: the signed statement about one matter that a user takes away — the program's
// facts about itself, the model, the documents' fingerprints, activity counts and the state of the
// activity log — with no document text and no question in it.
#pragma once

#include "HaldimereCore/records/CodeIdentity.h"
#include "HaldimereCore/records/RecordErrors.h"
#include "HaldimereCore/records/RecordSigner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

class MatterStore;
struct ModelCheck;

struct SessionRecord {
    struct App {
        std::string version;
        std::optional<std::string> team;
        std::optional<std::string> cdhash;
        bool sandboxed = false;
        bool networkEntitlement = false;
        bool operator==(const App&) const = default;
    };
    struct Model {
        std::string name; // the catalog name of a listed model, else the folder's name
        bool listed = false;
        std::optional<std::string> folderSha256;
        bool operator==(const Model&) const = default;
    };
    struct Doc {
        std::string name;
        std::string sha256;
        std::int64_t pages = 0;
        bool operator==(const Doc&) const = default;
    };
    struct Matter {
        std::string id;
        std::vector<Doc> documents; // the store's order, oldest first
        bool operator==(const Matter&) const = default;
    };
    struct Activity {
        std::int64_t questions = 0;
        std::int64_t answers = 0;
        std::int64_t notFound = 0;
        std::int64_t droppedUncited = 0;
        std::optional<std::string> from; // ISO 8601 UTC, whole seconds
        std::optional<std::string> to;
        bool operator==(const Activity&) const = default;
    };
    struct Log {
        std::int64_t entries = 0;
        std::string head;
        bool intact = true;
        bool operator==(const Log&) const = default;
    };

    static constexpr const char* limitsText =
        "Does not attest to the security of this computer. The app facts above are read by the "
        "app about itself; check them independently with the verify command.";

    std::int64_t v = 2;
    App app;
    std::optional<Model> model;
    Matter matter;
    Activity activity;
    Log log;
    std::string limits = limitsText;
    std::string verify = CodeIdentity::verifyCommand;
    std::string keyStorage;
    std::string publicKey; // base64 of the 65-byte X9.63 public key
    std::string signature; // base64 of the DER signature over signingBytes()

    // Compact JSON, sorted keys, "/" unescaped, of this record with an empty signature.
    // Throws SessionRecordError when a text is not valid UTF-8.
    std::string signingBytes() const;
    // Sets keyStorage and publicKey from the signer, then signs. Throws the writer's or the
    // signer's error; on error the record may hold the new key without a signature.
    void sign(const RecordSigner& signer);
    // Whether the signature is valid for the record as it stands. Never throws.
    bool verifySignature() const noexcept;
    // The exported bytes: the same JSON with its signature, pretty-printed.
    std::string json() const;
    // Reads exported JSON back; every member is required but the optional ones.
    // Throws SessionRecordError.
    static SessionRecord fromJSON(std::string_view text);

    bool operator==(const SessionRecord&) const = default;
};

// Builds and signs the record of `store`'s matter, then logs an "exported" entry naming the log
// head the record states. Throws the store's error when the log or documents cannot be read or
// the entry cannot be written, and the signer's error when signing fails; nothing is logged then.
SessionRecord sessionRecord(MatterStore& store, const std::string& appVersion,
                            const CodeIdentity& identity, const std::optional<ModelCheck>& model,
                            const RecordSigner& signer);

} // namespace haldimere
