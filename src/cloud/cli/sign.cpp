// Offline signing of a manifest with an owner-held organisation key: the
// owner's half of the flow in which the hub only checks the signature.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cli/cli.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace {

// Wipes a secret (the password, the key text) on every way out of the command.
struct SecretWiper {
  std::string& secret;
  ~SecretWiper() { kx::SecureClear(secret); }
};

}  // namespace

int CmdSign(int argc, char** argv, int first) {
  std::string keyPath;
  std::string manifestPath;
  std::string password;
  SecretWiper wiper{password};
  bool haveManifest = false;
  for (int i = first; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (hasValue && std::strcmp(argv[i], "--key") == 0) {
      keyPath = argv[++i];
    } else if (hasValue && std::strcmp(argv[i], "--password") == 0) {
      password = argv[++i];
    } else if (!haveManifest) {
      manifestPath = argv[i];
      haveManifest = true;
    } else {
      PrintUsage();
      return 2;
    }
  }
  if (keyPath.empty() || manifestPath.empty()) {
    PrintUsage();
    return 2;
  }

  std::string keyPem;
  if (!kx::ReadFile(kx::Utf8ToWide(keyPath), keyPem)) {
    std::fprintf(stderr, "kestrix-cloud: cannot read %s\n", keyPath.c_str());
    return 1;
  }
  SecretWiper keyWiper{keyPem};
  std::string manifestText;
  if (!kx::ReadFile(kx::Utf8ToWide(manifestPath), manifestText)) {
    std::fprintf(stderr, "kestrix-cloud: cannot read %s\n", manifestPath.c_str());
    return 1;
  }
  kx::json::Value document;
  if (!kx::json::Parse(manifestText, document)) {
    std::fprintf(stderr, "kestrix-cloud: %s is not JSON\n", manifestPath.c_str());
    return 1;
  }
  // The cabinet exports {"manifest": {...}, ...}; a bare manifest works too.
  const kx::json::Value& value = document.has("manifest") ? document.get("manifest") : document;
  kx::cloud::Manifest manifest;
  std::string err;
  // Time 0: conditions that ended since the hub built the manifest must not
  // stop the owner from signing what the hub holds.
  if (!kx::cloud::ParseManifest(value, manifest, err, 0)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  if (password.empty() && keyPem.find("ENCRYPTED") != std::string::npos) password = ReadPassword("key password: ");

  // Sign the hub's own rewrite of the manifest, not the file's bytes, so
  // layout and member order of the file do not matter.
  const std::string signedText = kx::cloud::ManifestText(manifest);
  std::string publicKey;
  if (!kx::cloud::PublicKeyFromPem(keyPem, password, publicKey, err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  std::string signature;
  if (!kx::cloud::SignEs256(signedText, keyPem, password, signature, err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }

  kx::json::Value out(kx::json::Value::Type::Object);
  out.set("version", manifest.version);
  out.set("kid", kx::cloud::KeyId(publicKey));
  out.set("publicKey", publicKey);
  out.set("signature", signature);
  std::printf("%s\n", out.dump(-1).c_str());
  return 0;
}
