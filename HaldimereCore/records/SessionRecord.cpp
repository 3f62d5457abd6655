// SessionRecord: building the record from a matter's store, its two JSON forms, signing and
// checking the signature.
#include "HaldimereCore/records/SessionRecord.h"

#include "HaldimereCore/models/ModelFingerprint.h"
#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/text/Base64.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

namespace haldimere {

namespace {

using nlohmann::json;

// Optional members are left out when absent, never written as null.
template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

json toJSON(const SessionRecord& record) {
    json app{{"version", record.app.version},
             {"sandboxed", record.app.sandboxed},
             {"networkEntitlement", record.app.networkEntitlement}};
    putOptional(app, "team", record.app.team);
    putOptional(app, "cdhash", record.app.cdhash);

    json documents = json::array();
    for (const auto& doc : record.matter.documents)
        documents.push_back({{"name", doc.name}, {"sha256", doc.sha256}, {"pages", doc.pages}});

    json activity{{"questions", record.activity.questions},
                  {"answers", record.activity.answers},
                  {"notFound", record.activity.notFound},
                  {"droppedUncited", record.activity.droppedUncited}};
    putOptional(activity, "from", record.activity.from);
    putOptional(activity, "to", record.activity.to);

    json object{{"v", record.v},
                {"app", std::move(app)},
                {"matter", {{"id", record.matter.id}, {"documents", std::move(documents)}}},
                {"activity", std::move(activity)},
                {"log",
                 {{"entries", record.log.entries},
                  {"head", record.log.head},
                  {"intact", record.log.intact}}},
                {"limits", record.limits},
                {"verify", record.verify},
                {"keyStorage", record.keyStorage},
                {"publicKey", record.publicKey},
                {"signature", record.signature}};
    if (record.model) {
        json model{{"name", record.model->name}, {"listed", record.model->listed}};
        putOptional(model, "folderSha256", record.model->folderSha256);
        object["model"] = std::move(model);
    }
    return object;
}

// nlohmann's default object keeps keys sorted and never escapes "/".
std::string write(const json& object, int indent) {
    try {
        return object.dump(indent);
    } catch (const json::exception&) {
        throw SessionRecordError(
            "The session record could not be written: a text in it is not valid UTF-8.");
    }
}

// A text as the activity log keeps it: bytes that are not UTF-8 (file and folder names on Linux
// may hold any) become U+FFFD exactly as the log's JSON writer replaces them, so the record can
// be written and names a document as the log does.
std::string asLogged(const std::string& text) {
    const std::string written = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(written).get<std::string>();
}

std::optional<std::string> asLogged(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return asLogged(*text);
}

[[noreturn]] void notARecord() {
    throw SessionRecordError("That file is not a session record.");
}

// A member the record does not have would be read by a person or another tool but is not what
// was signed, so it makes the file something other than a record.
void onlyMembers(const json& object, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) notARecord();
    }
}

const json& member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) notARecord();
    return *found;
}

std::string readString(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) notARecord();
    return value.get<std::string>();
}

std::optional<std::string> readOptionalString(const json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    return readString(object, key);
}

std::int64_t readInteger(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_number_integer()) notARecord();
    return value.get<std::int64_t>();
}

bool readBoolean(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_boolean()) notARecord();
    return value.get<bool>();
}

const json& readObject(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_object()) notARecord();
    return value;
}

// Whole seconds, UTC, "Z": 2026-03-01T09:15:00Z.
std::string isoTime(double seconds) {
    std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The data of an "answered" entry, or nothing when it is not a JSON object.
std::optional<json> answeredData(const LogEntry& entry) {
    json data = json::parse(entry.data, nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) return std::nullopt;
    return data;
}

SessionRecord::Activity countActivity(const std::vector<LogEntry>& entries) {
    SessionRecord::Activity activity;
    for (const LogEntry& entry : entries) {
        if (entry.kind == "asked") {
            if (activity.questions++ == 0) activity.from = isoTime(entry.t);
        } else if (entry.kind == "answered") {
            ++activity.answers;
            activity.to = isoTime(entry.t);
            auto data = answeredData(entry);
            if (!data) continue;
            auto notFound = data->find("notFound");
            if (notFound != data->end() && notFound->is_boolean() && notFound->get<bool>())
                ++activity.notFound;
            auto dropped = data->find("droppedUncited");
            if (dropped != data->end() && dropped->is_number_integer())
                activity.droppedUncited += dropped->get<std::int64_t>();
        }
    }
    return activity;
}

SessionRecord fromObject(const json& object) {
    if (!object.is_object()) notARecord();
    onlyMembers(object, {"v", "app", "model", "matter", "activity", "log", "limits", "verify",
                         "keyStorage", "publicKey", "signature"});
    SessionRecord record;
    record.v = readInteger(object, "v");

    const json& app = readObject(object, "app");
    onlyMembers(app, {"version", "team", "cdhash", "sandboxed", "networkEntitlement"});
    record.app = {readString(app, "version"), readOptionalString(app, "team"),
                  readOptionalString(app, "cdhash"), readBoolean(app, "sandboxed"),
                  readBoolean(app, "networkEntitlement")};

    if (object.contains("model")) {
        const json& model = readObject(object, "model");
        onlyMembers(model, {"name", "listed", "folderSha256"});
        record.model = SessionRecord::Model{readString(model, "name"), readBoolean(model, "listed"),
                                            readOptionalString(model, "folderSha256")};
    }

    const json& matter = readObject(object, "matter");
    onlyMembers(matter, {"id", "documents"});
    record.matter.id = readString(matter, "id");
    const json& documents = member(matter, "documents");
    if (!documents.is_array()) notARecord();
    for (const json& doc : documents) {
        if (!doc.is_object()) notARecord();
        onlyMembers(doc, {"name", "sha256", "pages"});
        record.matter.documents.push_back(
            {readString(doc, "name"), readString(doc, "sha256"), readInteger(doc, "pages")});
    }

    const json& activity = readObject(object, "activity");
    onlyMembers(activity, {"questions", "answers", "notFound", "droppedUncited", "from", "to"});
    record.activity = {
        readInteger(activity, "questions"),   readInteger(activity, "answers"),
        readInteger(activity, "notFound"),    readInteger(activity, "droppedUncited"),
        readOptionalString(activity, "from"), readOptionalString(activity, "to")};

    const json& log = readObject(object, "log");
    onlyMembers(log, {"entries", "head", "intact"});
    record.log = {readInteger(log, "entries"), readString(log, "head"), readBoolean(log, "intact")};

    record.limits = readString(object, "limits");
    record.verify = readString(object, "verify");
    record.keyStorage = readString(object, "keyStorage");
    record.publicKey = readString(object, "publicKey");
    record.signature = readString(object, "signature");
    return record;
}

} // namespace

std::string SessionRecord::signingBytes() const {
    SessionRecord copy = *this;
    copy.signature.clear();
    return write(toJSON(copy), -1);
}

void SessionRecord::sign(const RecordSigner& signer) {
    keyStorage = signer.storage();
    publicKey = base64Encode(signer.publicKeyX963());
    signature.clear();
    const std::string bytes = signingBytes();
    signature = base64Encode(signer.sign(bytes));
}

bool SessionRecord::verifySignature() const noexcept {
    try {
        auto key = base64Decode(publicKey);
        auto der = base64Decode(signature);
        if (!key || !der) return false;
        return isValidP256Signature(*key, signingBytes(), *der);
    } catch (...) {
        return false;
    }
}

std::string SessionRecord::json() const {
    return write(toJSON(*this), 2);
}

SessionRecord SessionRecord::fromJSON(std::string_view text) {
    // A member given twice would be read one way by this parser (the later one) and perhaps the
    // other way by a person or another tool, so the file is refused. The callback cannot stop
    // the parse; it notes the repetition. Text after the value already fails the parse.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open.emplace_back();
        } else if (event == Event::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == Event::key && !open.empty()) {
            if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
    };
    const nlohmann::json object = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
    if (repeated) notARecord();
    return fromObject(object);
}

SessionRecord sessionRecord(MatterStore& store, const std::string& appVersion,
                            const CodeIdentity& identity, const std::optional<ModelCheck>& model,
                            const RecordSigner& signer) {
    const std::vector<LogEntry> entries = store.log();

    // Every text from outside the record's own code is made valid UTF-8 on the way in.
    SessionRecord record;
    if (model) {
        record.model =
            SessionRecord::Model{asLogged(model->listed ? model->listed->name : model->folderName),
                                 model->listed.has_value(), asLogged(model->folderSha256)};
    }
    record.app = {asLogged(appVersion), asLogged(identity.teamID), asLogged(identity.cdhash),
                  identity.sandboxed, identity.networkEntitlement};
    record.matter.id = asLogged(store.id());
    for (const DocumentInfo& document : store.documents()) {
        record.matter.documents.push_back(
            {asLogged(document.name), asLogged(document.sha256), document.pages});
    }
    record.activity = countActivity(entries);

    const std::string head = entries.empty() ? std::string(AuditLog::genesis) : entries.back().hash;
    record.log = {static_cast<std::int64_t>(entries.size()), asLogged(head),
                  !AuditLog::firstBreak(entries).has_value()};

    record.sign(signer);
    // The entry ties the record to this point of the chain: it names the head the record states.
    store.record("exported", {{"logHead", head}});
    return record;
}

} // namespace haldimere
