#include "cloud/state/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/state/test_dir.h"

namespace kx::cloud {
namespace {

namespace fs = std::filesystem;
using testing::StateDirTest;

constexpr char kGateA[] = "00112233445566778899aabbccddeeff";
constexpr char kGateB[] = "ffeeddccbbaa99887766554433221100";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The exact bytes of state.json for the store built by FullStore(): every
// member of a gate in order, empty strings and zeros included, gates in id
// order and codes in list order (not sorted).
constexpr char kStateJson[] = R"json({
  "gates": {
    "00112233445566778899aabbccddeeff": {
      "linkSecret": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "machine": "desk-1",
      "platform": "linux",
      "version": "1.22.0",
      "label": "Front \"desk\"",
      "linkedAt": 1700000000,
      "lastSeen": 1700000100,
      "orgId": "0123456789abcdef",
      "groups": [
        "office",
        "kiosk"
      ],
      "thumbprint": "tp",
      "manifestVersion": 3,
      "manifestJson": "{\"v\":1}",
      "manifestSignature": "sig",
      "manifestKid": "kid1",
      "manifestAckedVersion": 2
    },
    "ffeeddccbbaa99887766554433221100": {
      "linkSecret": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "machine": "",
      "platform": "",
      "version": "",
      "label": "",
      "linkedAt": 0,
      "lastSeen": 0,
      "orgId": "",
      "groups": [],
      "thumbprint": "",
      "manifestVersion": 0,
      "manifestJson": "",
      "manifestSignature": "",
      "manifestKid": "",
      "manifestAckedVersion": 0
    }
  },
  "codes": {
    "ZZZZ-YYYY-XXXX": {
      "label": "first",
      "createdAt": 1700000000,
      "expiresAt": 1700000900,
      "orgId": "0123456789abcdef"
    },
    "AAAA-BBBB-CCCC": {
      "label": "",
      "createdAt": 1700000010,
      "expiresAt": 1700000910,
      "orgId": ""
    }
  }
}
)json";

// The exact bytes of orgs.json for FullStore(): a private key written as a
// string and an exported one as null, policy nested, conditions with all
// nine members, an account with no credentials as [].
constexpr char kOrgsJson[] = R"json({
  "orgs": {
    "0123456789abcdef": {
      "name": "Acme",
      "ownerAccount": "alice@example.com",
      "createdAt": 1690000000,
      "plan": "pro",
      "signingKey": {
        "kid": "k1",
        "publicKey": "{\"kty\":2}",
        "publicKeyPem": "-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n",
        "privateKeyPem": "-----BEGIN PRIVATE KEY-----\nBBB\n-----END PRIVATE KEY-----\n",
        "holder": "cloud"
      },
      "manifestVersion": 7,
      "policy": {
        "managedOnly": true,
        "leaderLeft": "next"
      },
      "members": [
        {
          "account": "alice@example.com",
          "role": "owner",
          "label": "Alice",
          "addedAt": 1690000000,
          "disabled": false
        },
        {
          "account": "bob@example.com",
          "role": "user",
          "label": "",
          "addedAt": 1690000500,
          "disabled": true
        }
      ],
      "access": [
        {
          "id": "fedcba9876543210",
          "memberAccount": "bob@example.com",
          "target": "group:office",
          "role": "lead",
          "conditions": {
            "days": [
              1,
              5
            ],
            "from": "08:00",
            "to": "18:00",
            "tz": "Europe/Berlin",
            "countries": [
              "DE"
            ],
            "until": 1800000000,
            "rdp": true,
            "stream": false,
            "files": true
          },
          "grantedBy": "admin",
          "grantedAt": 1690001000
        }
      ]
    },
    "ffff000011112222": {
      "name": "",
      "ownerAccount": "dave@example.com",
      "createdAt": 0,
      "plan": "free",
      "signingKey": {
        "kid": "",
        "publicKey": "",
        "publicKeyPem": "",
        "privateKeyPem": null,
        "holder": "owner"
      },
      "manifestVersion": 0,
      "policy": {
        "managedOnly": false,
        "leaderLeft": "host"
      },
      "members": [],
      "access": []
    }
  },
  "credentials": {
    "alice@example.com": [
      {
        "id": "AAEC",
        "publicKey": "{\"kty\":2}",
        "aaguid": "00000000000000000000000000000000",
        "label": "yubi",
        "addedAt": 1690002000
      }
    ],
    "carol@example.com": []
  }
}
)json";

// The records behind kStateJson and kOrgsJson, built in memory.
void FillStore(StateStore& s) {
  Gate& a = s.gates[kGateA];
  a.id = kGateA;
  a.linkSecret = kSecret;
  a.machine = "desk-1";
  a.platform = "linux";
  a.version = "1.22.0";
  a.label = "Front \"desk\"";
  a.linkedAt = 1700000000;
  a.lastSeen = 1700000100;
  a.orgId = "0123456789abcdef";
  a.groups = {"office", "kiosk"};
  a.thumbprint = "tp";
  a.manifestJson = "{\"v\":1}";
  a.manifestVersion = 3;
  a.manifestSignature = "sig";
  a.manifestKid = "kid1";
  a.manifestAckedVersion = 2;
  Gate& b = s.gates[kGateB];
  b.id = kGateB;
  b.linkSecret = kSecret;

  s.codes.push_back({"ZZZZ-YYYY-XXXX", "first", 1700000000, 1700000900, "0123456789abcdef"});
  s.codes.push_back({"AAAA-BBBB-CCCC", "", 1700000010, 1700000910, ""});

  Org& o = s.orgs["0123456789abcdef"];
  o.id = "0123456789abcdef";
  o.name = "Acme";
  o.ownerAccount = "alice@example.com";
  o.createdAt = 1690000000;
  o.plan = "pro";
  o.signingKey = {"k1", "{\"kty\":2}", "-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n",
                  "-----BEGIN PRIVATE KEY-----\nBBB\n-----END PRIVATE KEY-----\n", "cloud"};
  o.manifestVersion = 7;
  o.managedOnly = true;
  o.leaderLeft = "next";
  o.members.push_back({"alice@example.com", "owner", "Alice", 1690000000, false});
  o.members.push_back({"bob@example.com", "user", "", 1690000500, true});
  AccessRule r;
  r.id = "fedcba9876543210";
  r.memberAccount = "bob@example.com";
  r.target = "group:office";
  r.role = "lead";
  r.conditions.days = {1, 5};
  r.conditions.from = "08:00";
  r.conditions.to = "18:00";
  r.conditions.tz = "Europe/Berlin";
  r.conditions.countries = {"DE"};
  r.conditions.until = 1800000000;
  r.conditions.stream = false;
  r.grantedBy = "admin";
  r.grantedAt = 1690001000;
  o.access.push_back(r);

  Org& d = s.orgs["ffff000011112222"];
  d.id = "ffff000011112222";
  d.ownerAccount = "dave@example.com";
  d.signingKey.holder = "owner";

  s.credentials["alice@example.com"].push_back(
      {"AAEC", "{\"kty\":2}", "00000000000000000000000000000000", "yubi", 1690002000});
  s.credentials["carol@example.com"];
}

class StateStoreTest : public StateDirTest {};

TEST_F(StateStoreTest, SavesBothFilesByteForByteWithPrivateMode) {
  StateStore s(dir_);
  FillStore(s);
  std::string err;
  ASSERT_TRUE(s.save(err)) << err;
  EXPECT_EQ(Get(P("state.json")), kStateJson);
  EXPECT_EQ(Get(P("orgs.json")), kOrgsJson);
  for (const char* name : {"state.json", "orgs.json"}) {
    EXPECT_EQ(Mode(P(name)), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_FALSE(fs::exists(P("state.json.tmp")));
}

TEST_F(StateStoreTest, LoadsTheFilesAndSavesThemBackUnchanged) {
  Put(P("state.json"), kStateJson);
  Put(P("orgs.json"), kOrgsJson);
  StateStore s(dir_);
  std::string err;
  ASSERT_TRUE(s.load(err)) << err;

  // Spot checks that the reader fills fields rather than echoing text.
  ASSERT_EQ(s.gates.size(), 2u);
  EXPECT_EQ(s.gates.at(kGateA).id, kGateA);
  EXPECT_EQ(s.gates.at(kGateA).groups, (std::vector<std::string>{"office", "kiosk"}));
  EXPECT_EQ(s.gates.at(kGateA).manifestJson, "{\"v\":1}");
  ASSERT_EQ(s.codes.size(), 2u);
  EXPECT_EQ(s.codes[0].code, "ZZZZ-YYYY-XXXX");
  const Org* acme = s.findOrg("0123456789abcdef");
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->id, "0123456789abcdef");
  EXPECT_EQ(acme->access.at(0).conditions.stream, false);
  EXPECT_EQ(acme->access.at(0).conditions.days, (std::vector<int32_t>{1, 5}));
  EXPECT_TRUE(s.findOrg("ffff000011112222")->signingKey.privateKeyPem.empty());
  EXPECT_TRUE(s.credentials.at("carol@example.com").empty());

  StateStore copy(P("again"));
  copy.gates = s.gates;
  copy.codes = s.codes;
  copy.orgs = s.orgs;
  copy.credentials = s.credentials;
  ASSERT_TRUE(copy.save(err)) << err;
  EXPECT_EQ(Get(P("again/state.json")), kStateJson);
  EXPECT_EQ(Get(P("again/orgs.json")), kOrgsJson);
}

TEST_F(StateStoreTest, EmptyDirectoryLoadsEmptyAndSavesEmptySections) {
  StateStore s(P("fresh/state"));
  std::string err;
  ASSERT_TRUE(s.load(err)) << err;  // the directory does not even exist
  EXPECT_TRUE(s.gates.empty() && s.codes.empty() && s.orgs.empty() && s.credentials.empty());
  ASSERT_TRUE(s.save(err)) << err;
  EXPECT_EQ(Get(P("fresh/state/state.json")), "{\n  \"gates\": {},\n  \"codes\": {}\n}\n");
  EXPECT_EQ(Get(P("fresh/state/orgs.json")), "{\n  \"orgs\": {},\n  \"credentials\": {}\n}\n");
}

TEST_F(StateStoreTest, LoadReplacesRecordsInMemory) {
  StateStore s(dir_);
  FillStore(s);
  std::string err;
  ASSERT_TRUE(s.load(err)) << err;  // no files: everything in memory goes
  EXPECT_TRUE(s.gates.empty() && s.codes.empty() && s.orgs.empty() && s.credentials.empty());
}

TEST_F(StateStoreTest, ReadersFoldCaseAndFillDefaults) {
  Put(P("state.json"), R"({"gates": {
      "FFEEDDCCBBAA99887766554433221100": {"linkSecret": "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
                                           "groups": ["", "ops", ""], "linkedAt": "12", "extra": 1},
      "00112233445566778899aabbccddeeff": {"linkSecret": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},
    "codes": {"abcd efgh-jkmn": {"expiresAt": 5}}})");
  Put(P("orgs.json"), R"({"orgs": {"o1": {"ownerAccount": "Alice@Example.com",
      "signingKey": {"privateKeyPem": null},
      "members": [{"account": "BOB@x"}],
      "access": [{"id": "r1", "memberAccount": "BOB@x", "target": "group:g",
                  "conditions": {"until": 1}}]}},
    "credentials": {"Carol@X": [{"id": "i", "publicKey": "p"}]}})");
  StateStore s(dir_);
  std::string err;
  ASSERT_TRUE(s.load(err)) << err;

  ASSERT_EQ(s.gates.size(), 2u);
  EXPECT_EQ(s.gates.begin()->first, kGateA);  // id order, not file order
  const Gate& g = s.gates.at(kGateB);
  EXPECT_EQ(g.id, kGateB);
  EXPECT_EQ(g.linkSecret, kSecret);
  EXPECT_EQ(g.groups, std::vector<std::string>{"ops"});
  EXPECT_EQ(g.linkedAt, 12);
  ASSERT_EQ(s.codes.size(), 1u);
  EXPECT_EQ(s.codes[0].code, "abcd efgh-jkmn");  // kept as written, expired too
  EXPECT_EQ(s.codes[0].expiresAt, 5);

  const Org& o = s.orgs.at("o1");
  EXPECT_EQ(o.ownerAccount, "Alice@Example.com");  // not folded
  EXPECT_EQ(o.plan, "free");
  EXPECT_EQ(o.signingKey.holder, "cloud");
  EXPECT_EQ(o.signingKey.privateKeyPem, "");
  EXPECT_EQ(o.leaderLeft, "host");
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_EQ(o.members[0].account, "bob@x");
  EXPECT_EQ(o.members[0].role, "user");
  ASSERT_EQ(o.access.size(), 1u);
  EXPECT_EQ(o.access[0].memberAccount, "bob@x");
  EXPECT_EQ(o.access[0].role, "watch");
  EXPECT_EQ(o.access[0].conditions.until, 1);  // long past, still loads
  ASSERT_EQ(s.credentials.count("carol@x"), 1u);
  EXPECT_EQ(s.credentials.at("carol@x")[0].publicKey, "p");
}

TEST_F(StateStoreTest, GateKeysThatDifferInCaseShareOneRecord) {
  Put(P("state.json"), std::string(R"({"gates": {"AABBCCDDEEFF00112233445566778899": {"linkSecret": ")") + kSecret +
                           R"(", "label": "first"}, "aabbccddeeff00112233445566778899": {"linkSecret": ")" + kSecret +
                           R"("}}})");
  StateStore s(dir_);
  std::string err;
  ASSERT_TRUE(s.load(err)) << err;
  ASSERT_EQ(s.gates.size(), 1u);
  EXPECT_EQ(s.gates.begin()->second.label, "");  // the later member's fields win
}

struct BadFile {
  const char* name;  // which fault the row would catch
  const char* file;
  std::string content;
  std::string message;  // after the path and ": "
};

TEST_F(StateStoreTest, MalformedFilesFailWithPathAndEntry) {
  const std::string secret = kSecret;
  const std::vector<BadFile> cases = {
      {"state not an object", "state.json", "[]", "the state must be a JSON object"},
      {"state not JSON", "state.json", "{\"gates\":", "not valid JSON"},
      {"gate id of 31 digits", "state.json",
       R"({"gates": {"0112233445566778899aabbccddeeff": {"linkSecret": ")" + secret + "\"}}}",
       "gate 0112233445566778899aabbccddeeff: malformed id or link secret"},
      {"gate id not hex", "state.json",
       R"({"gates": {"0011223344556677889Xaabbccddeeff": {"linkSecret": ")" + secret + "\"}}}",
       "gate 0011223344556677889Xaabbccddeeff: malformed id or link secret"},
      {"secret missing", "state.json", R"({"gates": {"00112233445566778899AABBCCDDEEFF": {}}})",
       "gate 00112233445566778899AABBCCDDEEFF: malformed id or link secret"},
      {"code of 11 characters", "state.json", R"({"codes": {"ABCD-EFGH-JKL": {}}})", "code ABCD-EFGH-JKL: malformed"},
      // Read as empty, the next save would replace what these sections hold.
      {"gates an array", "state.json", R"({"gates": [{"linkSecret": "x"}], "codes": {}})",
       "gates must be a JSON object"},
      {"gates null", "state.json", R"({"gates": null})", "gates must be a JSON object"},
      {"codes a text", "state.json", R"({"gates": {}, "codes": "ABCD-EFGH-JKLM"})", "codes must be a JSON object"},
      {"orgs not an object", "orgs.json", "[1]", "orgs.json must be a JSON object"},
      {"orgs not JSON", "orgs.json", "nul", "not valid JSON"},
      {"orgs an array", "orgs.json", R"({"orgs": [], "credentials": {}})", "orgs must be a JSON object"},
      {"credentials an array", "orgs.json", R"({"orgs": {}, "credentials": [1]})",
       "credentials must be a JSON object"},
      {"plan in capitals", "orgs.json", R"({"orgs": {"o1": {"ownerAccount": "a", "plan": "Pro"}}})",
       "organisation o1: malformed"},
      {"owner missing", "orgs.json", R"({"orgs": {"o1": {"name": "n"}}})", "organisation o1: malformed"},
      {"member role unknown", "orgs.json",
       R"({"orgs": {"o1": {"ownerAccount": "a", "members": [{"account": "b", "role": "root"}]}}})",
       "organisation o1: malformed member"},
      {"member without account", "orgs.json", R"({"orgs": {"o1": {"ownerAccount": "a", "members": [{"role": "user"}]}}})",
       "organisation o1: malformed member"},
      {"access role admin", "orgs.json",
       R"({"orgs": {"o1": {"ownerAccount": "a", "access": [{"id": "r1", "memberAccount": "b", "target": "t", "role": "admin"}]}}})",
       "organisation o1: malformed access rule"},
      {"access without target", "orgs.json",
       R"({"orgs": {"o1": {"ownerAccount": "a", "access": [{"id": "r1", "memberAccount": "b"}]}}})",
       "organisation o1: malformed access rule"},
      {"access conditions invalid", "orgs.json",
       R"({"orgs": {"o1": {"ownerAccount": "a", "access": [{"id": "r1", "memberAccount": "b", "target": "t", "conditions": {"days": [9]}}]}}})",
       "organisation o1: access r1: days must be 1 (Monday) .. 7 (Sunday)"},
      {"credential without public key", "orgs.json", R"({"credentials": {"Alice@X": [{"id": "i"}]}})",
       "credentials of Alice@X: malformed"},
  };
  for (const BadFile& c : cases) {
    fs::remove(P("state.json"));
    fs::remove(P("orgs.json"));
    Put(P(c.file), c.content);
    StateStore s(dir_);
    std::string err;
    EXPECT_FALSE(s.load(err)) << c.name;
    EXPECT_EQ(err, P(c.file) + ": " + c.message) << c.name;
  }
}

TEST_F(StateStoreTest, FileThatExistsButCannotBeReadIsAnErrorNotAnEmptyState) {
  // Loading it as empty would let the next save wipe every gate.
  fs::create_directory(P("state.json"));
  StateStore s(dir_);
  std::string err;
  EXPECT_FALSE(s.load(err));
  EXPECT_EQ(err, P("state.json") + ": cannot read");
}

TEST_F(StateStoreTest, FailedOrgsLoadKeepsRecordsReadBefore) {
  Put(P("state.json"), kStateJson);
  Put(P("orgs.json"), "[]");
  StateStore s(dir_);
  std::string err;
  EXPECT_FALSE(s.load(err));
  EXPECT_EQ(s.gates.size(), 2u);
}

TEST_F(StateStoreTest, SaveFailuresReportAndKeepOldFiles) {
  std::string err;
  Put(P("plainfile"), "x");
  StateStore blocked(P("plainfile/state"));
  EXPECT_FALSE(blocked.save(err));
  EXPECT_EQ(err, "cannot create " + P("plainfile/state"));

  // state.json cannot be replaced: orgs.json must keep its old content.
  fs::create_directories(P("state.json/occupied"));
  Put(P("orgs.json"), "old");
  StateStore s(dir_);
  FillStore(s);
  EXPECT_FALSE(s.save(err));
  EXPECT_EQ(err.rfind("cannot write " + P("state.json") + ": ", 0), 0u) << err;
  EXPECT_EQ(Get(P("orgs.json")), "old");
}

TEST_F(StateStoreTest, PathsJoinTheDirectory) {
  StateStore s(dir_ + "/");
  EXPECT_EQ(s.statePath(), P("state.json"));
  EXPECT_EQ(s.orgsPath(), P("orgs.json"));
  EXPECT_EQ(s.usersPath(), P("users.json"));
  EXPECT_EQ(s.lastPruneDay, -1);
}

TEST(StateStoreLookups, FindByIdOwnerAndOrganisationGates) {
  StateStore s("/nonexistent");
  for (const char* id : {"bb", "aa", "cc"}) {
    Org& o = s.orgs[id];
    o.id = id;
    o.ownerAccount = std::string(id) == "cc" ? "other" : "alice";
  }
  s.orgs["aa"].members = {{"bob", "user", "", 0, false}, {"carol", "admin", "", 0, false}};
  for (const char* id : {"03", "01", "02", "04"}) s.gates[id].id = id;
  s.gates["01"].orgId = "aa";
  s.gates["03"].orgId = "aa";
  s.gates["04"].orgId = "aab";  // a prefix match must not count

  EXPECT_EQ(s.findOrgByOwner("alice")->id, "aa");  // smallest id of the two
  EXPECT_EQ(s.findOrgByOwner("Alice"), nullptr);   // byte-wise
  EXPECT_EQ(s.findOrg("bb")->id, "bb");
  EXPECT_EQ(s.findOrg("BB"), nullptr);
  const StateStore& cs = s;
  EXPECT_EQ(cs.findOrg("cc")->ownerAccount, "other");
  EXPECT_EQ(s.findOrg("aa")->findMember("carol")->role, "admin");
  EXPECT_EQ(s.findOrg("aa")->findMember("Carol"), nullptr);

  EXPECT_EQ(s.countGatesOfOrg("aa"), 2u);
  EXPECT_EQ(s.gatesOfOrg("aa"), (std::vector<std::string>{"01", "03"}));
  EXPECT_EQ(s.countGatesOfOrg(""), 1u);
  EXPECT_EQ(s.gatesOfOrg(""), std::vector<std::string>{"02"});
  EXPECT_EQ(s.countGatesOfOrg("zz"), 0u);
}

}  // namespace
}  // namespace kx::cloud
