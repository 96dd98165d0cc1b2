// Release verification on real files, with key pairs made here and one
// fixture signed by openssl.
#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"

namespace qv::updater {
namespace {

// A key pair made for one test, signing the way a publisher does.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The size is passed explicitly because raw key bytes may include zeros.
  std::string pub() const { return EncodeBase64({reinterpret_cast<const char*>(pk), sizeof pk}); }
  // Signs exactly the bytes given. Only a signature over rawDigest(content) should verify; passing
  // the content or its hex text makes a genuine signature over the wrong message, which the cases
  // below use.
  std::string signB64(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig});
  }
};

// Calls libsodium directly instead of HashBytes, so the expected digests do not come from the
// updater's own helper.
std::string rawDigest(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return {reinterpret_cast<const char*>(d), sizeof d};
}
std::string hexDigest(std::string_view data) {
  Digest d;
  // The temporary string lives until the end of the full statement, so its iterator stays valid
  // for the whole copy of 32 bytes.
  std::copy_n(rawDigest(data).begin(), d.size(), d.begin());
  return DigestHex(d);
}

std::string asciiUpper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs verifyWithKey on one real file with varied digests, signatures and keys. Cases with two
// faults pin the order of the checks: a wrong digest together with an empty key must report the
// digest.
TEST(Verify, ReleaseArtifact) {
  store::testing::TempDir dir;
  const std::string content = "release bytes\n", other = "other bytes\n";
  const std::string path = dir.File("quorvane.new");
  ASSERT_TRUE(WriteFileAtomic(path, content));
  Signer pub, stranger;
  const std::string hex = hexDigest(content), sig = pub.signB64(rawDigest(content));
  std::string urlSafe = sig;
  // Turns standard base64 into the URL-safe alphabet. The key pair is new on each run, so the
  // signature may hold neither '+' nor '/'; the text is then unchanged and its case below expects
  // success.
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string name, sha, sig, key, err;
  } cases[] = {
      {"signed", hex, sig, pub.pub(), ""},
      {"upper-case digest with blanks", " " + asciiUpper(hex) + "\n", sig, pub.pub(), ""},
      {"another file's digest", hexDigest(other), pub.signB64(rawDigest(other)), pub.pub(),
       "sha256 mismatch — download corrupt or tampered"},
      {"digest before key", hexDigest(other), sig, "", "sha256 mismatch — download corrupt or tampered"},
      {"no key", hex, sig, "", "embedded public key invalid"},
      {"short key", hex, sig, EncodeBase64(std::string(31, 'k')), "embedded public key invalid"},
      {"key not base64", hex, sig, "not a key", "embedded public key invalid"},
      {"signature not base64", hex, "%%%", pub.pub(), "signature not valid base64"},
      {"signature with a blank", hex, sig + " ", pub.pub(), "signature not valid base64"},
      {"URL-safe signature", hex, urlSafe, pub.pub(), urlSafe == sig ? "" : "signature not valid base64"},
      {"another key", hex, stranger.signB64(rawDigest(content)), pub.pub(), "Ed25519 signature verification failed"},
      {"signed hex text", hex, pub.signB64(hex), pub.pub(), "Ed25519 signature verification failed"},
      {"signed content", hex, pub.signB64(content), pub.pub(), "Ed25519 signature verification failed"},
      {"short signature", hex, EncodeBase64("0123456789"), pub.pub(), "Ed25519 signature verification failed"},
      {"empty signature", hex, "", pub.pub(), "Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first field plays no part in the result, as verifyWithKey reads only the digest and the
    // signature.
    Status s = verifyWithKey(path, {"https://example.invalid/q", c.sha, c.sig}, c.key);
    EXPECT_EQ(ErrText(s), c.err);
  }
  // Digest, signature and key are all good here, so the error can only come from opening the path.
  Status missing = verifyWithKey(dir.File("absent"), {"", hex, sig}, pub.pub());
  EXPECT_EQ(ErrText(missing), "open " + dir.File("absent") + ": No such file or directory");
}

TEST(Verify, SigFile) {
  // Blanks and carriage returns around a value are dropped, names are case-sensitive, and an empty
  // value counts as a missing line. Failing cases leave sha and sig empty because they are not
  // compared.
  struct Case {
    std::string text, sha, sig, err;
  } cases[] = {
      {"sha256=ab\nsig=cd\n", "ab", "cd", ""},
      {"  sha256=ab \r\n\tsig=cd\r\n", "ab", "cd", ""},
      {"sha256=old\nsig=x\nsha256=new\n", "new", "x", ""},  // the later line counts
      {"# comment\nsig=cd\nsha256=ab", "ab", "cd", ""},
      {"sig=cd\n", "", "", "sig file missing sha256= or sig= line"},
      {"sha256=ab\n", "", "", "sig file missing sha256= or sig= line"},
      {"sha256=ab\nsig=\n", "", "", "sig file missing sha256= or sig= line"},
      {"SHA256=ab\nsig=cd", "", "", "sig file missing sha256= or sig= line"},
      {"", "", "", "sig file missing sha256= or sig= line"},
  };
  for (const auto& c : cases) {
    auto f = parseSigFile(c.text);
    EXPECT_EQ(ErrText(f), c.err) << c.text;
    // The fields exist only on success; dereferencing a failed result is undefined.
    if (f) {
      EXPECT_EQ(f->sha256, c.sha) << c.text;
      EXPECT_EQ(f->sig, c.sig) << c.text;
    }
  }
}

// The in-memory counterpart of ReleaseArtifact. Here the empty key is reported before anything
// else, yet a malformed key only after the digest matched: the wrong digest with key "bad" must
// fail on the digest.
TEST(Verify, Feed) {
  const std::string data = "{\"ips\":[\"203.0.113.7\"]}\n", other = "other feed\n";
  Signer feed, stranger;
  const std::string hex = hexDigest(data), sig = feed.signB64(rawDigest(data));
  // Builds a well-formed signature file, so that a case can spoil one value and leave the layout
  // intact.
  auto file = [](std::string sha, std::string sig) { return "sha256=" + sha + "\nsig=" + sig + "\n"; };
  struct Case {
    std::string name, sigText, key, err;
  } cases[] = {
      {"signed", file(hex, sig), feed.pub(), ""},
      {"blanks and upper case", "sha256= " + asciiUpper(hex) + " \nsig= " + sig + "  \n", " " + feed.pub() + "\n", ""},
      {"no key first", "garbage", "", "no intel public key embedded in this build; refusing the feed"},
      {"sig file", "sig=" + sig, feed.pub(), "sig file missing sha256= or sig= line"},
      {"other file, its valid signature", file(hexDigest(other), feed.signB64(rawDigest(other))), feed.pub(),
       "signature covers a different file"},
      {"digest before key", file(hexDigest(other), sig), "bad", "signature covers a different file"},
      {"key not base64", file(hex, sig), "bad key!", "invalid embedded intel public key"},
      {"short key", file(hex, sig), EncodeBase64("short"), "invalid embedded intel public key"},
      {"signature encoding", file(hex, "-_-_"), feed.pub(), "invalid signature encoding"},
      {"another key", file(hex, stranger.signB64(rawDigest(data))), feed.pub(), "signature verification failed"},
      {"signed hex text", file(hex, feed.signB64(hex)), feed.pub(), "signature verification failed"},
      {"short signature", file(hex, EncodeBase64("abc")), feed.pub(), "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bytes such as "abc" encode to valid base64, so the short signature passes decoding and
    // is refused on its length, with the same text as a wrong signer.
    EXPECT_EQ(ErrText(verifyGrimlistSigWithKey(data, c.sigText, c.key)), c.err);
  }
}

// Signed with openssl (pkeyutl -sign -rawin over the raw SHA-256 digest), so
// a fault our signer and verifier share cannot pass here.
TEST(Verify, AnotherImplementationsSignature) {
  // QV_TESTDATA must be a string literal, as it is joined to the next one at compile time.
  const std::string dir = QV_TESTDATA "/openssl/";
  auto data = ReadFile(dir + "feed.json");
  auto sigText = ReadFile(dir + "feed.sig");
  auto key = ReadFile(dir + "key.pub");
  // Stops before the dereferences below if a fixture file could not be read.
  ASSERT_TRUE(data && sigText && key);
  // The key goes in exactly as read from its file, because the feed check trims it.
  EXPECT_EQ(ErrText(verifyGrimlistSigWithKey(*data, *sigText, *key)), "");
  auto sig = parseSigFile(*sigText);
  ASSERT_TRUE(sig);
  // The same fixture serves the release check, since both verify a signature over the raw digest.
  // That path does not trim its key, so it is trimmed here.
  EXPECT_EQ(ErrText(verifyWithKey(dir + "feed.json", {"", sig->sha256, sig->sig}, Trimmed(*key))), "");
  // One changed byte fails.
  std::string changed = *data;
  // Works only while the fixture starts with some other character. The digest then differs from
  // the sha256 line, and the data is refused before its signature is tried.
  changed[0] = '[';
  EXPECT_EQ(ErrText(verifyGrimlistSigWithKey(changed, *sigText, *key)), "signature covers a different file");
}

TEST(Verify, BuildKeys) {
  // This binary links the keys the build was configured with.
  store::testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("f"), "x"));
  // The digest is the right one for the file, so verify() gets past that check and reaches the
  // key.
  const Platform p{"", hexDigest("x"), ""};
  // Each block runs only when its key was left unset; with both configured, the test checks little
  // more than that the file can be written.
  if (!QV_UPDATE_KEY_SET) {
    EXPECT_EQ(PubKeyB64, "");
    EXPECT_EQ(ErrText(verify(dir.File("f"), p)), "embedded public key invalid");
  }
  if (!QV_GRIMLIST_KEY_SET) {
    EXPECT_EQ(GrimlistPubKeyB64, "");
    // The signature file is well-formed and its digest matches, so the refusal can only come from
    // the empty key.
    EXPECT_EQ(ErrText(verifyGrimlistSig("x", "sha256=" + p.SHA256 + "\nsig=AAAA\n")),
              "no intel public key embedded in this build; refusing the feed");
  }
}

}  // namespace
}  // namespace qv::updater
