// The session record: its JSON forms, base64, the signature over every field, and building it
// from a matter's activity log and documents.
#include "HaldimereCore/models/ModelFingerprint.h"
#include "HaldimereCore/records/SessionRecord.h"
#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/text/Base64.h"
#include "HexBytes.h"
#include "RecordTampering.h"
#include "ScratchFolder.h"

#include <filesystem>

#include <gtest/gtest.h>

using haldimere::testing::hexBytes;

using namespace haldimere;
using nlohmann::json;

namespace {

// Copies each character of the view into Bytes unchanged, so a literal such as "\xff\xfe\xfd"
// becomes exactly those three byte values for the base64 and signature checks.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const SoftwareSigner& fixedSigner() {
    // A function-local static is built once, on first call, and then shared by every test, so each
    // signed record and publicKeyX963 call in this file sees the same key pair.
    static const SoftwareSigner signer = SoftwareSigner::fromPrivateKey(
        hexBytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    return signer;
}

// A record with every optional member present and more than one document.
SessionRecord fullRecord() {
    // Every optional member is set here: team, cdhash, model with its folder hash, and both
    // activity times. Tests that remove, retype or tamper with a member therefore start from a
    // record where that member exists.
    SessionRecord record;
    // Fields in order: version, team, cdhash, sandboxed, networkEntitlement; the signing-bytes
    // test shows them as "sandboxed":true and "networkEntitlement":false.
    record.app = {"0.1.0", "K4TQ8WRZ3N", "000fa0", true, false};
    // Model fields are name, listed and folderSha256; the 64-character hashes appear letter for
    // letter in the expected signing JSON.
    record.model = SessionRecord::Model{"Tiny Model", true, std::string(64, 'a')};
    // Two documents (name, sha256, pages) keep array order under test, and the slash in the first
    // name is carried through unescaped.
    record.matter = {
        "5f0c7a7e-8d3b-4a57-9a0e-2b1f6c1d9e01",
        {{"Lease/2024.pdf", std::string(64, 'b'), 3}, {"Notes.md", std::string(64, 'c'), 1}}};
    // Activity order is questions, answers, notFound, droppedUncited, from, to, which serialises
    // as answers 3, droppedUncited 2, notFound 1, questions 4.
    record.activity = {4, 3, 1, 2, "2026-03-01T09:15:00Z", "2026-03-01T10:00:00Z"};
    // Log fields are entries, head and intact.
    record.log = {9, std::string(64, 'd'), true};
    return record;
}

} // namespace

// Each pair must round-trip both ways. Inputs of one to six bytes cover two '=' of padding, one,
// and none. The last case uses bytes above 0x7f, which produce '/' characters.
TEST(Base64, KnownAnswers) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    }
}

// Decoding refuses the following: missing or excess padding, '=' inside the text, white space
// anywhere, joined padded blocks, '-' and '_', and leftover bits that are not zero. For example,
// "Zh==" gives bits 011001 100001: the first byte is 'f' but four bits 0001 are left over, so it
// is refused. Each refusal is a result that tests false.
TEST(Base64, OnlyTheCanonicalTextDecodes) {
    for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v", " Zm9v",
                             "Z===", "====", "=Zm9", "Zm9v====", "Zg==Zg==", "Zm9-", "Zm9_"}) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
}

// The signing bytes are compact JSON with members sorted at every level and signature forced to
// "", so the "c2ln" set above never appears. keyStorage and publicKey are kept, and the fixed
// limits and verify texts and "v":2 are always present.
TEST(SessionRecordJSON, SigningBytesAreCompactSortedWithEmptySignature) {
    SessionRecord record = fullRecord();
    record.keyStorage = "software";
    record.publicKey = "cGs=";
    record.signature = "c2ln";
    const std::string expected =
        R"({"activity":{"answers":3,"droppedUncited":2,"from":"2026-03-01T09:15:00Z","notFound":1,)"
        R"("questions":4,"to":"2026-03-01T10:00:00Z"},)"
        R"("app":{"cdhash":"000fa0","networkEntitlement":false,"sandboxed":true,"team":"K4TQ8WRZ3N","version":"0.1.0"},)"
        R"("keyStorage":"software",)"
        R"("limits":"Does not attest to the security of this computer. The app facts above are read by the app about itself; check them independently with the verify command.",)"
        R"("log":{"entries":9,"head":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","intact":true},)"
        R"("matter":{"documents":[{"name":"Lease/2024.pdf","pages":3,"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
        R"({"name":"Notes.md","pages":1,"sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}],)"
        R"("id":"5f0c7a7e-8d3b-4a57-9a0e-2b1f6c1d9e01"},)"
        R"("model":{"folderSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","listed":true,"name":"Tiny Model"},)"
        R"("publicKey":"cGs=","signature":"","v":2,)"
        R"("verify":"grep -E 'NoNewPrivs|Seccomp' /proc/$(pidof -s haldimere)/status"})";
    EXPECT_EQ(record.signingBytes(), expected);
}

// Absent optionals are dropped as members rather than written as null. A model without a folder
// hash keeps only listed and name.
TEST(SessionRecordJSON, AbsentOptionalsAreLeftOut) {
    SessionRecord record;
    record.app.version = "0.1.0";
    record.log.head = std::string(AuditLog::genesis);
    const json object = json::parse(record.signingBytes());
    for (const char* pointer :
         {"/model", "/app/team", "/app/cdhash", "/activity/from", "/activity/to"})
        EXPECT_FALSE(object.contains(json::json_pointer(pointer))) << pointer;
    EXPECT_EQ(record.signingBytes().find("null"), std::string::npos);

    record.model = SessionRecord::Model{"folder", false, std::nullopt};
    EXPECT_EQ(json::parse(record.signingBytes())["model"],
              (json{{"listed", false}, {"name", "folder"}}));
}

// json() is indented by two spaces. Parsing it yields the signing object with the real signature
// filled in, and fromJSON restores an equal record, including an all-default one.
TEST(SessionRecordJSON, ExportIsPrettyAndReadsBack) {
    SessionRecord record = fullRecord();
    record.sign(fixedSigner());
    const std::string exported = record.json();
    EXPECT_NE(exported.find("\n  \"activity\": {"), std::string::npos);
    json compact = json::parse(record.signingBytes());
    compact["signature"] = record.signature;
    EXPECT_EQ(json::parse(exported), compact);
    EXPECT_EQ(SessionRecord::fromJSON(exported), record);

    SessionRecord bare;
    EXPECT_EQ(SessionRecord::fromJSON(bare.json()), bare);
}

// Each case puts a value of the wrong JSON type at one pointer, for example "/v" as the string "2"
// or the number 2.5, and every one must throw SessionRecordError. Optionals such as
// "/activity/from" are refused when present with the wrong type.
TEST(SessionRecordJSON, ReadingRefusesAnotherLayout) {
    const json good = json::parse(fullRecord().json());
    const std::pair<const char*, json> cases[] = {
        {"/v", nullptr},
        {"/v", "2"},
        {"/v", 2.5},
        {"/app/version", 1},
        {"/app/sandboxed", "true"},
        {"/model", json::array()},
        {"/model/listed", 0},
        {"/matter/documents", json::object()},
        {"/matter/documents/0", "doc"},
        {"/matter/documents/0/pages", "3"},
        {"/log/intact", 1},
        {"/activity/from", 0},
        {"/signature", nullptr},
    };
    for (const auto& [pointer, value] : cases) {
        json changed = good;
        changed[json::json_pointer(pointer)] = value;
        EXPECT_THROW(SessionRecord::fromJSON(changed.dump()), SessionRecordError) << pointer;
    }
    for (const char* required :
         {"/v", "/app", "/app/version", "/matter/id", "/matter/documents", "/activity/questions",
          "/log/head", "/limits", "/verify", "/keyStorage", "/publicKey", "/signature"}) {
        json changed = good;
        // parent_pointer and back split the pointer so the last member can be erased from its
        // parent object; "/matter/documents" erases documents from matter.
        json::json_pointer at(required);
        changed[at.parent_pointer()].erase(at.back());
        EXPECT_THROW(SessionRecord::fromJSON(changed.dump()), SessionRecordError) << required;
    }
    // Empty text, an array, a truncated object, null and an empty object are all refused.
    for (const char* text : {"", "[]", "{", "null", "{}"})
        EXPECT_THROW(SessionRecord::fromJSON(text), SessionRecordError) << text;
}

// sign fills keyStorage from the signer's storage and publicKey with base64 of its X9.63 key; 88
// characters is 22 groups of four. The record re-read from seven-space indentation still verifies,
// because verification rests on the rebuilt signing bytes, not on the exported text.
TEST(SessionRecordSignature, SignedRecordVerifiesWhateverTheIndentation) {
    SessionRecord record = fullRecord();
    record.sign(fixedSigner());
    EXPECT_EQ(record.keyStorage, "software");
    EXPECT_EQ(record.publicKey.size(), 88u);
    EXPECT_EQ(base64Decode(record.publicKey), fixedSigner().publicKeyX963());
    EXPECT_TRUE(record.verifySignature());
    EXPECT_TRUE(SessionRecord::fromJSON(json::parse(record.json()).dump(7)).verifySignature());
}

TEST(SessionRecordSignature, ReadingRefusesWhatWasNotSigned) {
    // What a person or another tool would read differently from what was signed is refused:
    // repeated members, members the record does not have, and text around the JSON value.
    SessionRecord record = fullRecord();
    // intact is false before signing, so the duplicate "intact": true added below would change
    // what a reader sees if it were accepted.
    record.log.intact = false;
    record.sign(fixedSigner());
    const std::string exported = record.json();
    // Replaces only the first occurrence and throws logic_error if the text is absent, so a case
    // can never quietly test the unchanged export.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = exported;
        const std::size_t at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("no " + from + " in the record");
        return text.replace(at, from.size(), to);
    };
    // Each text would read differently from what was signed: a second "name" in the first
    // document, a member outside the layout, or extra text before or after the value.
    const std::pair<const char*, std::string> cases[] = {
        {"a repeated member", replaced("\"intact\": false", "\"intact\": false, \"intact\": true")},
        {"a repeated member at the top", replaced("\"v\": 2", "\"v\": 2, \"v\": 2")},
        {"a repeated document member",
         replaced("\"pages\": 3", "\"pages\": 3, \"name\": \"Other.pdf\"")},
        {"an unknown member at the top", replaced("\"v\": 2", "\"v\": 2, \"note\": \"intact\"")},
        {"an unknown member of the app",
         replaced("\"sandboxed\"", "\"verified\": true, \"sandboxed\"")},
        {"an unknown member of a document",
         replaced("\"pages\": 3", "\"pages\": 3, \"text\": \"x\"")},
        {"an unknown member of the log",
         replaced("\"intact\"", "\"intactAfter\": true, \"intact\"")},
        {"text after the value", exported + " {\"intact\": true}"},
        {"text before the value", "intact: true\n" + exported},
        {"two values", exported + exported},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_THROW(SessionRecord::fromJSON(text), SessionRecordError) << what;
    }
    // White space around the value is still the same record.
    EXPECT_TRUE(SessionRecord::fromJSON("\n " + exported + "\n").verifySignature());
}

TEST(SessionRecordSignature, ChangingAnyFieldBreaksIt) {
    SessionRecord record = fullRecord();
    record.sign(fixedSigner());
    // Each single-member change from everySingleChange must fail stillVerifies; the case's
    // description is printed on failure.
    for (const auto& tampering : haldimere::testing::everySingleChange(json::parse(record.json())))
        EXPECT_FALSE(haldimere::testing::stillVerifies(tampering.changed)) << tampering.what;

    // Absent optionals count too: adding one breaks the signature as well.
    const std::pair<const char*, json> additions[] = {
        {"/app/team", "K4TQ8WRZ3N"},
        {"/activity/from", "2026-03-01T09:15:00Z"},
        {"/model", {{"name", "m"}, {"listed", false}}},
    };
    // A bare signed record lacks these optionals, so adding any of them must also break
    // verification instead of being read as the same default.
    SessionRecord bare;
    bare.sign(fixedSigner());
    for (const auto& [pointer, value] : additions) {
        json changed = json::parse(bare.json());
        changed[json::json_pointer(pointer)] = value;
        EXPECT_FALSE(SessionRecord::fromJSON(changed.dump()).verifySignature()) << pointer;
    }
}

TEST(SessionRecordSignature, UnreadableKeyOrSignatureVerifiesFalse) {
    SessionRecord signed_ = fullRecord();
    signed_.sign(fixedSigner());
    const Bytes key = fixedSigner().publicKeyX963();
    // The first 33 bytes with the lead byte set to 0x02 or 0x03, chosen by the parity of the key's
    // last byte, form the compressed encoding of the same point. Verification must still refuse
    // it.
    Bytes compressed(key.begin(), key.begin() + 33);
    compressed[0] = 0x02 | (key.back() & 1);
    const std::pair<std::string, std::string> cases[] = {
        {"not base64!", signed_.signature},
        {base64Encode(Bytes(key.begin(), key.end() - 1)), signed_.signature},
        {base64Encode(compressed), signed_.signature},
        {"", signed_.signature},
        {signed_.publicKey, "not base64!"},
        {signed_.publicKey, ""},
        {signed_.publicKey, base64Encode(bytesOf("not DER"))},
    };
    // Each case pairs a bad key with the good signature or the good key with a bad signature.
    // Every pair verifies false instead of throwing.
    for (const auto& [publicKey, signature] : cases) {
        SessionRecord record = signed_;
        record.publicKey = publicKey;
        record.signature = signature;
        EXPECT_FALSE(record.verifySignature()) << publicKey << " / " << signature;
    }
}

namespace {

// A matter store in a fresh folder, with log entries written at chosen times.
class RecordFromStore : public ::testing::Test {
  protected:
    // The folder member is declared before the store, so it is constructed first and folder.path()
    // is valid here; reordering those declarations would pass a path from an unbuilt folder.
    RecordFromStore()
        : store(MatterStore::open("3e6f4b1a-2c9d-4e8f-b7a6-5d4c3b2a1f00", folder.path(), nullptr)) {
    }

    // Appends a chained entry at a chosen time, so from and to can be checked against known
    // seconds.
    void log(const std::string& kind, const json& data, double seconds) {
        AuditLog::append(store.db(), kind, data, dateFromSeconds(seconds));
    }

    // The identity has no team or cdhash and only the sandbox entitlement set true, which gives
    // App{version, none, none, true, false} in the record.
    SessionRecord exportRecord(const std::optional<ModelCheck>& model = std::nullopt) {
        CodeIdentity identity = CodeIdentity::identity(std::nullopt, std::nullopt,
                                                       {{"com.apple.security.app-sandbox", true}});
        return sessionRecord(store, "0.1.0", identity, model, fixedSigner());
    }

    haldimere::testing::ScratchFolder folder;
    MatterStore store;
};

// 2026-03-01T09:15:00Z
constexpr double march1 = 1772356500;

} // namespace

// An empty log gives zero entries, the genesis head, intact true and default activity. The export
// then appends one "exported" entry whose logHead is that genesis head.
TEST_F(RecordFromStore, EmptyLogGivesGenesisAndLogsTheExport) {
    SessionRecord record = exportRecord();
    EXPECT_EQ(record.log, (SessionRecord::Log{0, std::string(AuditLog::genesis), true}));
    EXPECT_EQ(record.activity, SessionRecord::Activity{});
    EXPECT_FALSE(record.model);
    EXPECT_EQ(record.matter, (SessionRecord::Matter{store.id(), {}}));
    EXPECT_EQ(record.app, (SessionRecord::App{"0.1.0", std::nullopt, std::nullopt, true, false}));
    EXPECT_EQ(record.v, 2);
    EXPECT_TRUE(record.verifySignature());

    const auto entries = store.log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "exported");
    EXPECT_EQ(json::parse(entries[0].data), (json{{"logHead", AuditLog::genesis}}));
}

TEST_F(RecordFromStore, ActivityIsCountedFromTheLog) {
    log("asked", {{"q", 1}}, march1 + 0.75); // fraction dropped
    log("answered",
        {{"notFound", true},
         {"modelCalled", false},
         {"droppedUncited", 0},
         {"cited", json::array()}},
        march1 + 60);
    log("asked", {{"q", 2}}, march1 + 120);
    log("answered", {{"notFound", false}, {"droppedUncited", 3}}, march1 + 180);
    log("answered", {{"notFound", "true"}, {"droppedUncited", 2.5}}, march1 + 240);
    log("answered", json::array({1, 2}), march1 + 300);
    log("Answered", {{"notFound", true}}, march1 + 360); // kinds match exactly
    log("doc_added", {{"name", "a.pdf"}}, march1 + 420);

    SessionRecord record = exportRecord();
    EXPECT_EQ(record.activity, (SessionRecord::Activity{2, 4, 1, 3, "2026-03-01T09:15:00Z",
                                                        "2026-03-01T09:20:00Z"}));
    EXPECT_EQ(record.log.entries, 8);
    EXPECT_EQ(record.log.head, store.log()[7].hash);
    EXPECT_TRUE(record.log.intact);
}

// A hand-written answered row with unparseable data counts one answer and nothing else. Its time,
// t = 5, becomes to even though it is earlier than from, which comes from the asked entry. Its
// empty hashes break the chain, so intact is false.
TEST_F(RecordFromStore, UnparseableAnsweredDataCountsOnlyAsAnAnswer) {
    store.db().exec("INSERT INTO log(seq, t, kind, data, prev_hash, hash) VALUES (1, 5, "
                    "'answered', '{not json', '', '')");
    log("asked", json::object(), march1);
    SessionRecord record = exportRecord();
    EXPECT_EQ(record.activity, (SessionRecord::Activity{1, 1, 0, 0, "2026-03-01T09:15:00Z",
                                                        "1970-01-01T00:00:05Z"}));
    EXPECT_FALSE(record.log.intact); // that hand-made row breaks the chain
}

TEST_F(RecordFromStore, AskedWithoutAnswerHasFromButNoTo) {
    log("asked", json::object(), march1);
    SessionRecord record = exportRecord();
    EXPECT_EQ(record.activity.from, "2026-03-01T09:15:00Z");
    EXPECT_FALSE(record.activity.to);
    EXPECT_FALSE(json::parse(record.json())["activity"].contains("to"));
}

// With a catalog entry the record takes the catalog's name and listed true; without one it takes
// the check's own name and listed false. folderSha256 comes from the check in both cases.
TEST_F(RecordFromStore, ModelIsNamedByCatalogOrFolder) {
    ListedModel listed("Tiny Model 1B", "apache-2.0", std::string(64, 'e'), 1000);
    const std::pair<ModelCheck, SessionRecord::Model> cases[] = {
        {{"tiny-1b", std::string(64, 'e'), 1000, listed},
         {"Tiny Model 1B", true, std::string(64, 'e')}},
        {{"my-model", std::string(64, 'f'), 5, std::nullopt},
         {"my-model", false, std::string(64, 'f')}},
    };
    for (const auto& [check, expected] : cases) {
        SessionRecord record = exportRecord(check);
        EXPECT_EQ(record.model, expected);
        EXPECT_TRUE(record.verifySignature());
    }
}

// The first export's own "exported" entry is counted by the second, so entries go from 2 to 3 and
// the head is the third entry's hash, while activity is unchanged. Each exported entry stores the
// head before it, and firstBreak still finds an unbroken chain.
TEST_F(RecordFromStore, SecondExportCountsTheFirst) {
    log("asked", json::object(), march1);
    log("answered", {{"droppedUncited", 1}}, march1 + 1);
    SessionRecord first = exportRecord();
    SessionRecord second = exportRecord();
    EXPECT_EQ(second.log.entries, first.log.entries + 1);
    EXPECT_EQ(second.log.head, store.log()[2].hash);
    EXPECT_EQ(second.activity, first.activity);
    const auto entries = store.log();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(json::parse(entries[2].data)["logHead"], first.log.head);
    EXPECT_EQ(json::parse(entries[3].data)["logHead"], second.log.head);
    EXPECT_FALSE(AuditLog::firstBreak(entries));
}

TEST_F(RecordFromStore, FailedSigningWritesNothing) {
    struct BrokenSigner : RecordSigner {
        std::string storage() const override { return "software"; }
        Bytes publicKeyX963() const override { return fixedSigner().publicKeyX963(); }
        Bytes sign(std::string_view) const override {
            throw SigningError("The session record could not be signed.");
        }
    };
    log("asked", json::object(), march1);
    // Signing throws after the record is built; only the asked entry remains afterwards, so a
    // failed export leaves no "exported" entry.
    EXPECT_THROW(sessionRecord(store, "0.1.0", CodeIdentity{}, std::nullopt, BrokenSigner{}),
                 SigningError);
    EXPECT_EQ(store.log().size(), 1u);
}

TEST_F(RecordFromStore, DocumentsInStoreOrderWithoutText) {
    const std::string secret = "The tenant pays on the first of the month.";
    IngestedDocument lease{"Lease/2024.pdf",
                           std::string(64, '1'),
                           IngestedDocument::Kind::pdf,
                           {{1, secret}, {2, "Second page."}},
                           {}};
    IngestedDocument notes{
        "notes.md", std::string(64, '2'), IngestedDocument::Kind::text, {{1, "A note."}}, {}};
    store.add(lease);
    store.add(notes);
    SessionRecord record = exportRecord();
    // Documents appear in insertion order, with pages equal to the number of page texts given (2
    // and 1). No page text reaches the JSON.
    EXPECT_EQ(record.matter.documents,
              (std::vector<SessionRecord::Doc>{{"Lease/2024.pdf", std::string(64, '1'), 2},
                                               {"notes.md", std::string(64, '2'), 1}}));
    EXPECT_EQ(record.json().find("tenant"), std::string::npos);
    EXPECT_NE(record.json().find("\"Lease/2024.pdf\""), std::string::npos); // "/" stays unescaped
}

// Each byte that is not valid UTF-8 becomes U+FFFD (EF BF BD): \xFF and \xC3 followed by '(' give
// two replacements, and \xE9 twice in the model name gives two more.
TEST_F(RecordFromStore, NamesThatAreNotUtf8AreWrittenAsTheLogWritesThem) {
    // Linux file and folder names may hold any bytes; the record must still be written, and must
    // name the document exactly as the log's entry does.
    store.add(IngestedDocument{
        "Lease \xFF\xC3(2024).txt", std::string(64, '3'), IngestedDocument::Kind::text, {}, {}});
    const ModelCheck model{"model-\xE9t\xE9", std::string(64, 'a'), 10, std::nullopt};
    // The second round runs with the first export's entry already in the log and must give the
    // same names and a record that still verifies.
    for (int round = 0; round < 2; ++round) {
        SessionRecord record = exportRecord(model);
        ASSERT_EQ(record.matter.documents.size(), 1u);
        const json added = json::parse(store.log().at(0).data);
        EXPECT_EQ(record.matter.documents[0].name, added["name"].get<std::string>());
        EXPECT_EQ(record.matter.documents[0].name, "Lease \xEF\xBF\xBD\xEF\xBF\xBD(2024).txt");
        EXPECT_EQ(record.model->name, "model-\xEF\xBF\xBDt\xEF\xBF\xBD");
        EXPECT_TRUE(record.verifySignature());
        EXPECT_TRUE(SessionRecord::fromJSON(record.json()).verifySignature());
    }
}
