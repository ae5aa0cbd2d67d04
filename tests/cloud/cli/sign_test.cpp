// sign: the owner's offline signature of a manifest, checked by the hub
// that built the manifest; and the command's refusals.
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "cloud/cli/test_support.h"
#include "cloud/hub/hub.h"
#include "cloud/state/store.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud::testing {
namespace {

// One gate id shared by the stored gate, the hub's built manifest and every acceptSignature call.
constexpr const char* kGateId = "00112233445566778899aabbccddeeff";
constexpr const char* kOrgId = "0123456789abcdef";
constexpr const char* kOwner = "ann@example.com";
// Encrypts the exported org.key; the tests hand it to sign by option, by environment and at the
// prompt.
constexpr const char* kKeyPassword = "owner's pass phrase";

// An organisation whose owner holds the signing key (exported encrypted),
// a member with two FIDO keys granted the gate with conditions, and a hub
// that has built the gate's (unsigned) manifest.
class CliSignTest : public CliTest {
 protected:
  // The order matters: the org key is made and written out, the state is saved, and only then does
  // the in-process hub start and load it to build the manifest.
  void SetUp() override {
    CliTest::SetUp();
    std::string err;
    SigningKeyPem orgKey;
    ASSERT_TRUE(GenerateSigningKey(orgKey, err)) << err;
    // org.key needs the password while plain.key holds the same key unencrypted, so tests can sign
    // with or without one.
    ASSERT_TRUE(EncryptPrivateKeyPem(orgKey.privateKeyPem, kKeyPassword, encryptedKey_, err)) << err;
    plainKey_ = orgKey.privateKeyPem;
    publicKey_ = orgKey.publicKey;
    kid_ = orgKey.kid;
    Put(dir_ + "/org.key", encryptedKey_);
    Put(dir_ + "/plain.key", plainKey_);

    StateStore store(stateDir_);
    Org org;
    org.id = kOrgId;
    org.name = "Ann's";
    org.ownerAccount = kOwner;
    org.plan = "self";
    // Only the public half of the org key is recorded, with "owner" as the last member; the check
    // after the build relies on the hub leaving the manifest unsigned.
    org.signingKey = {orgKey.kid, orgKey.publicKey, orgKey.publicKeyPem, "", "owner"};
    // The name holds quotes and a UTF-8 character, and a credential label below holds a tab, so
    // the manifest text carries escaped characters that every re-layout must reproduce.
    org.members.push_back({kOwner, "owner", "Ann \"the\" Admin \xc3\xa9", 1, false});
    AccessRule rule;
    rule.id = "r1";
    rule.memberAccount = kOwner;
    rule.target = kGateId;
    rule.role = "lead";
    // These conditions reach the manifest; ExpiredConditionsStillSign later edits one credential's
    // entry.
    rule.conditions.days = {1, 3, 5};
    rule.conditions.from = "08:00";
    rule.conditions.to = "18:30";
    rule.conditions.tz = "Europe/Berlin";
    rule.conditions.countries = {"DE", "AT"};
    rule.conditions.files = false;
    org.access.push_back(rule);
    store.orgs[kOrgId] = org;
    // Two credentials, one labelled with a tab and one with an empty label; their ids differ only
    // in the suffix picked by whether the label is empty.
    for (const char* label : {"Key\t1", ""}) {
      SigningKeyPem credKey;
      ASSERT_TRUE(GenerateSigningKey(credKey, err)) << err;
      store.credentials[kOwner].push_back(
          {std::string("Y3JlZC") + (label[0] != '\0' ? "Ex" : "Iy"), credKey.publicKey,
           "000102030405060708090a0b0c0d0e0f", label, 2});
    }
    Gate gate;
    gate.id = kGateId;
    gate.linkSecret = std::string(64, '1');
    gate.orgId = kOrgId;
    store.gates[kGateId] = gate;
    // Saved before the hub starts, so the hub loads the org, the credentials and the gate from
    // stateDir_.
    ASSERT_TRUE(store.save(err)) << err;

    HubConfig config;
    config.port = 0;
    config.domainSuffix = "gw.test";
    config.stateDir = stateDir_;
    hub_ = std::make_unique<Hub>();
    ASSERT_TRUE(hub_->start(config, err)) << err;
    // The guard stays held to the end of SetUp, covering both the rebuild and the reads of the
    // hub's store.
    std::lock_guard<std::mutex> g(hub_->lock);
    // Asks the hub to rebuild the org's manifests; the gate's manifest text and version are read
    // from its store right after.
    hub_->policyChanged(kOrgId, "");
    const Gate& built = hub_->store->gates.at(kGateId);
    manifestText_ = built.manifestJson;
    version_ = built.manifestVersion;
    ASSERT_FALSE(manifestText_.empty());
    ASSERT_TRUE(built.manifestSignature.empty()) << "an owner-held key leaves the manifest unsigned";
    // The exact bytes the hub built are written out; acceptSignature checks signatures against
    // this text.
    Put(dir_ + "/manifest.json", manifestText_);
  }

  // The hub's own check of an uploaded signature.
  bool HubAccepts(int64_t version, const std::string& signature, std::string& err) {
    // acceptSignature touches the hub's store, so it runs under the same lock as SetUp's reads.
    std::lock_guard<std::mutex> g(hub_->lock);
    return hub_->acceptSignature(kGateId, version, signature, err);
  }

  // Uses EXPECT rather than ASSERT so a failed run yields an empty value and later checks fail
  // instead of the helper returning early.
  static json::Value Document(const CliResult& r) {
    json::Value doc;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::Parse(r.out, doc)) << r.out;
    return doc;
  }

  std::string encryptedKey_, plainKey_, publicKey_, kid_;
  std::string manifestText_;
  int64_t version_ = 0;
  // The hub runs inside the test process; sign runs as a separate program through RunCli with no
  // --config, since it reads no configuration.
  std::unique_ptr<Hub> hub_;
};

TEST_F(CliSignTest, SignatureOfTheExportedManifestIsAcceptedByTheHub) {
  const CliResult r =
      RunCli({"sign", "--key", dir_ + "/org.key", "--password", kKeyPassword, dir_ + "/manifest.json"});
  const json::Value doc = Document(r);
  EXPECT_EQ(r.err, "");
  // One compact line, members in their fixed order.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.find(' '), std::string::npos);
  EXPECT_EQ(doc.keys, (std::vector<std::string>{"version", "kid", "publicKey", "signature"}));
  EXPECT_EQ(doc.get("version").asInt(), version_);
  EXPECT_EQ(doc.get("kid").asString(), kid_);
  // The kid printed by sign is derived again from the printed public key, so both must describe
  // the same key.
  EXPECT_EQ(KeyId(doc.get("publicKey").asString()), kid_);
  // The signature verifies over the hub's own text, not over the file's bytes as read.
  EXPECT_TRUE(VerifyEs256(manifestText_, publicKey_, doc.get("signature").asString()));

  std::string err;
  // Accepting the signature also stores it on the gate, which the next lines read back.
  ASSERT_TRUE(HubAccepts(doc.get("version").asInt(), doc.get("signature").asString(), err)) << err;
  std::lock_guard<std::mutex> g(hub_->lock);
  EXPECT_EQ(hub_->store->gates.at(kGateId).manifestSignature, doc.get("signature").asString());
}

// The cabinet's export wrapper, and a copy re-indented with its members
// reordered, sign the same text as the bare manifest.
TEST_F(CliSignTest, LayoutOfTheFileDoesNotMatter) {
  json::Value manifest;
  ASSERT_TRUE(json::Parse(manifestText_, manifest));
  json::Value wrapper;
  // Mirrors the cabinet's export: a "signed" flag beside the manifest nested under "manifest",
  // which sign must unwrap.
  wrapper.set("signed", false);
  wrapper.set("manifest", manifest);
  Put(dir_ + "/wrapped.json", wrapper.dump(2));
  json::Value reordered(json::Value::Type::Object);
  // i-- > 0 walks the keys backwards without unsigned wrap-around: with 3 keys it visits 2, 1, 0,
  // and with none it does nothing.
  for (size_t i = manifest.keys.size(); i-- > 0;) reordered.set(manifest.keys[i], manifest.items[i]);
  // Leading and trailing blank lines plus 4-space indent change every byte of layout but none of
  // the content.
  Put(dir_ + "/reordered.json", "\n  " + reordered.dump(4) + "\n\n");

  for (const char* file : {"/wrapped.json", "/reordered.json"}) {
    SCOPED_TRACE(file);
    // Both files are checked against version_ and the hub's text, so sign must rebuild the hub's
    // serialisation from the parsed document.
    const json::Value doc =
        Document(RunCli({"sign", dir_ + file, "--key", dir_ + "/plain.key"}));  // key after the path
    EXPECT_EQ(doc.get("version").asInt(), version_);
    EXPECT_EQ(doc.get("kid").asString(), kid_);
    std::string err;
    EXPECT_TRUE(HubAccepts(version_, doc.get("signature").asString(), err)) << err;
  }
}

TEST_F(CliSignTest, KeyPasswordSources) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    std::string input;
    std::string err;  // standard error of a successful run
  } cases[] = {
      {"environment", {}, {std::string("KESTRIX_PASSWORD=") + kKeyPassword}, "", ""},
      {"prompt", {}, {}, std::string(kKeyPassword) + "\n", "key password: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sign", "--key", dir_ + "/org.key", dir_ + "/manifest.json"};
    // The third argument is fed to standard input, which the prompt case reads as the password
    // line.
    const CliResult r = RunCli(args, c.env, c.input);
    const json::Value doc = Document(r);
    EXPECT_EQ(r.err, c.err);
    std::string err;
    EXPECT_TRUE(HubAccepts(version_, doc.get("signature").asString(), err)) << err;
  }
  // A plain key needs no password and ignores one that is given.
  EXPECT_EQ(RunCli({"sign", "--password", "unused", "--key", dir_ + "/plain.key", dir_ + "/manifest.json"}).status, 0);
  // A wrong one is the key loader's message.
  const CliResult wrong = RunCli({"sign", "--key", dir_ + "/org.key", "--password", "wrong", dir_ + "/manifest.json"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  // A wrong password fails when the key is read, before anything is printed to standard output.
  EXPECT_EQ(wrong.err.rfind("kestrix-cloud: the private key PEM could not be read (wrong password?)", 0), 0u)
      << wrong.err;
}

TEST_F(CliSignTest, ExpiredConditionsStillSign) {
  json::Value manifest;
  ASSERT_TRUE(json::Parse(manifestText_, manifest));
  // Members are reached by position; the next line pins index 6 to "credentials" so a reordered
  // manifest fails here instead of editing the wrong member.
  json::Value& creds = manifest.items[6];
  ASSERT_EQ(manifest.keys[6], "credentials");
  ASSERT_GT(creds.size(), 0u);
  // Sets "until" on the first credential's sixth member to 86400 seconds, one day after the epoch;
  // sign must not judge the conditions.
  creds.items[0].items[5].set("until", 86400);  // long past
  Put(dir_ + "/old.json", manifest.dump());
  const json::Value doc = Document(RunCli({"sign", "--key", dir_ + "/plain.key", dir_ + "/old.json"}));
  EXPECT_EQ(doc.get("version").asInt(), version_);
}

TEST_F(CliSignTest, Refusals) {
  Put(dir_ + "/bad.json", "{nope");
  // A document with "v" of 2 parses as JSON but must be refused as an unsupported format.
  Put(dir_ + "/v2.json", R"({"v":2,"gateId":"00112233445566778899aabbccddeeff","orgId":"o","version":1})");
  const std::string key = dir_ + "/org.key";
  const std::string man = dir_ + "/manifest.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no key", {"sign", man}, 2, ""},
      {"no manifest", {"sign", "--key", key}, 2, ""},
      {"--key last is the manifest path", {"sign", man, "--key"}, 2, ""},
      {"two manifests", {"sign", "--key", key, man, man}, 2, ""},
      // The key is read first.
      {"both unreadable", {"sign", "--key", dir_ + "/none.key", dir_ + "/none.json"}, 1,
       "kestrix-cloud: cannot read " + dir_ + "/none.key\n"},
      {"manifest unreadable", {"sign", "--key", key, dir_ + "/none.json"}, 1,
       "kestrix-cloud: cannot read " + dir_ + "/none.json\n"},
      {"not JSON", {"sign", "--key", key, dir_ + "/bad.json"}, 1, "kestrix-cloud: " + dir_ + "/bad.json is not JSON\n"},
      // Validated before any password is asked for: no prompt.
      {"invalid manifest", {"sign", "--key", key, dir_ + "/v2.json"}, 1,
       "kestrix-cloud: unsupported manifest format v2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard input is empty, so the invalid-manifest case passing with an exact error shows no
    // password prompt was written.
    const CliResult r = RunCli(c.args, {}, "");
    EXPECT_EQ(r.status, c.status);
    // Usage errors exit with 2 and print the usage text; their standard error is not compared.
    if (c.status == 2) {
      EXPECT_EQ(r.out.rfind("kestrix-cloud 1.22.0 - Kestrix Cloud hub\n", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      // Other refusals exit with 1 and must print exactly the one error line, keeping standard
      // output empty.
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace kx::cloud::testing
