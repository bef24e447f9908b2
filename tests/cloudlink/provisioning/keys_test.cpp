// Keys, certificate requests and certificate checks, with the openssl
// command line as the peer that reads the requests and as the oracle of
// the chain and key checks.

#include <chrono>

#include "crypto/csr.hpp"
#include "crypto/pem.hpp"
#include "fixture.hpp"
#include "http/server.hpp"
#include "util/format.hpp"

namespace nw::provisioning::testing {
namespace {

// Checks the provisioning code's keys, certificate requests and certificates by passing PEM files
// between it and the openssl command line. The helpers work on files: a CA has to exist before
// certificates are issued from it, and what is issued is then read back and given to the functions
// under test. Tests that need a handler take one from Make() and, where stored state matters,
// change or read it through the fixture's database in a transaction that is closed before the
// handler is called again. Failures are compared by their message text, so rewording an error or
// changing the order of the checks breaks tests here.
class Keys : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (!NeedTools()) NW_PEER_MISSING("openssl and sqlite3 are needed as peers");
  }
  // openssl in the data folder; fails the test when it does.
  std::string SSL(const std::string& args) {
    int st = 0;
    std::string out = Shell("openssl " + args, &st);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // After a failure the caller therefore goes on with whatever output there was.
    EXPECT_EQ(st, 0) << args << "\n" << out;
    return out;
  }
  // Leaves an unencrypted P-256 key in NAME.key and its self-signed certificate in NAME.pem. Issue
  // builds both file names from the bare name, so these suffixes must stay in step with it.
  void CA(const std::string& name, const std::string& subject) {
    SSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".pem -days 30 -subj " + nwtest::ShellQuote(subject));
  }
  // A certificate for the key file (or a request file ending ".csr"), issued by a CA.
  void Issue(const std::string& out, const std::string& key, const std::string& ca, int days = 10,
             const std::string& ext = "") {
    // An output of "server.pem" gets its request in "server.pem.csr". A key argument that is
    // itself a request is signed as it stands, with its own subject and key, which is how
    // certificates are made for keys that only the handler holds.
    std::string csr = out + ".csr";
    if (key.ends_with(".csr"))
      csr = key;
    else
      SSL("req -new -key " + key + " -subj /O=org1/CN=x:site1 -out " + csr);
    // openssl takes extensions for x509 -req from a file, so the text is written next to the
    // output first. Without it the certificate is not marked as a CA; the intermediate below needs
    // it.
    std::string extArgs;
    if (!ext.empty()) extArgs = " -extfile " + Write(out + ".ext", ext);
    SSL("x509 -req -in " + csr + " -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days " +
        std::to_string(days) + " -out " + out + extArgs);
  }
  // -traditional writes the key as PKCS #1, the form the certificate check parses; a PKCS #8 file
  // would be refused with a parse error.
  void RSAKey(const std::string& name) { SSL("genrsa -traditional -out " + name + " 2048"); }
};

TEST_F(Keys, CertificateRequestsAsTheCloudReadsThem) {
  auto h = Make();
  struct Case {
    CertID id;
    std::string subject;   // RFC 2253, most specific first
    std::vector<std::string> order;  // attribute types in DER order
  } cases[] = {
      {CertID::Cloud, "CN=site1,OU=Nodeward,O=org1", {"organizationName", "organizationalUnitName", "commonName"}},
      {CertID::MQTT, "CN=Pallor NW MQTT:site1,O=org1", {"organizationName", "commonName"}},
      {CertID::Server, "CN=Pallor NW Server:site1,O=org1", {"organizationName", "commonName"}},
      {CertID::SiteCA, "CN=Pallor NW CA:site1,O=org1", {"organizationName", "commonName"}},
      {CertID::OrgCA, "O=org1", {"organizationName"}},
  };
  // The OrgCA row goes through the free generateCSR with this key in place of the handler's
  // method.
  std::string keyPEM = h->getPrivateKeys({CertID::Cloud})->at(CertID::Cloud);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(EnumName(c.id)));
    auto csr = c.id == CertID::OrgCA ? generateCSR(c.id, keyPEM, "org1", "site1") : h->GenerateCSR(c.id, "org1", "site1");
    ASSERT_TRUE(csr) << csr.error().Message();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // same idiom checks message prefixes further down, where the rest of the text comes from a
    // lower layer.
    EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    Write("req.pem", *csr);
    std::string out = SSL("req -in req.pem -noout -verify -subject -nameopt RFC2253");
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=" + c.subject + "\n"), std::string::npos) << out;
    // DER order O, OU, CN; an empty attribute set and no extension.
    std::string asn1 = SSL("asn1parse -in req.pem");
    // The search resumes where the last type was found, so a type that comes too early in the DER
    // is not seen again. For Cloud, organizationName must come first, then organizationalUnitName,
    // then commonName.
    size_t at = 0;
    for (const auto& type : c.order) {
      size_t next = asn1.find(":" + type, at);
      ASSERT_NE(next, std::string::npos) << type << "\n" << asn1;
      at = next;
    }
    // PKCS #10 puts the attributes under context tag 0. Length 0 means the field is written but
    // empty, which differs from leaving it out.
    EXPECT_NE(asn1.find("l=   0 cons: cont [ 0 ]"), std::string::npos) << asn1;
    EXPECT_EQ(asn1.find("Extension"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find(":sha256WithRSAEncryption"), std::string::npos);
    // The request carries the stored key.
    auto req = crypto::ParseCertificateRequestPEM(*csr);
    // Each row is compared with the Cloud key, so this holds only while the handler's keys for the
    // other identifiers are that same key.
    EXPECT_TRUE(req->PublicKey()->Equal(h->RSAPrivateKey(CertID::Cloud)->Public()));
  }
  // Keys that are not PKCS #1 RSA give the parse text, naming the identifier.
  auto bad = generateCSR(CertID::MQTT, *crypto::GenerateEC(crypto::Curve::P256)->PKCS8PEM(), "o", "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("x509 parse PKCS1 private key \"MQTT\": ", 0), 0u) << bad.error().Message();
  // Text without a PEM block fails before any key is parsed, and this message carries no
  // identifier.
  EXPECT_EQ(generateCSR(CertID::MQTT, "no key", "o", "s").error().Message(), "empty private key on PEM decode");
}

TEST_F(Keys, IdentityInsideACertificate) {
  auto key = *crypto::GenerateEC(crypto::Curve::P256);
  // The attributes are a list of pairs and not a map, because one row repeats "O" and the order
  // decides which organisation is first.
  auto certWith = [&](std::vector<std::pair<std::string, std::string>> attrs) {
    crypto::CertificateTemplate t;
    t.SerialNumber = crypto::CertificateTemplate::Serial(1);
    for (auto& [k, v] : attrs) t.Subject.Add(k, v);
    t.NotBefore = std::chrono::system_clock::now();
    t.NotAfter = t.NotBefore + std::chrono::hours(1);
    return crypto::CreateCertificate(t, key.Public(), key)->PEM();
  };
  // The site ID is what follows a separator that is not at position 0. In "x:y;z" the ";" at 3 is
  // taken and gives "z", although ":" stands at 1. In ";a:b" the ";" at 0 is passed over and the
  // ":" at 2 gives "b". ";abc" has no other separator left and is an error.
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string org, site, err;
  } cases[] = {
      {{{"O", "org1"}, {"CN", "Pallor NW CA:abc"}}, "org1", "abc", ""},
      {{{"O", "org1"}, {"CN", "x:y;z"}}, "org1", "z", ""},      // ";" wins even after a ":"
      {{{"O", "org1"}, {"CN", ";a:b"}}, "org1", "b", ""},       // a leading ";" does not count
      {{{"O", "org1"}, {"CN", "a:"}}, "org1", "", ""},          // the site ID may be empty
      {{{"O", "o1"}, {"O", "o2"}, {"CN", "a:b"}}, "o1", "b", ""},  // the first organisation
      {{{"O", "org1"}, {"CN", ";abc"}}, "", "", "Subject.CommonName is missing ';' or ':'"},
      {{{"O", "org1"}, {"CN", ":abc"}}, "", "", "Subject.CommonName is missing ';' or ':'"},
      {{{"O", "org1"}}, "", "", "Subject.CommonName is missing ';' or ':'"},
      {{{"CN", "a:b"}}, "", "", "Subject.Organization is missing"},
  };
  for (const auto& c : cases) {
    auto ids = parseIDs(certWith(c.subject));
    if (c.err.empty()) {
      ASSERT_TRUE(ids) << ids.error().Message();
      EXPECT_EQ(ids->first, c.org);
      EXPECT_EQ(ids->second, c.site);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().Message(), c.err);
    }
  }
  EXPECT_EQ(parseIDs("nothing").error().Message(), "empty cert on PEM decode");
  // A well-formed block around bytes that are not a certificate gets past the PEM decode and fails
  // in the X.509 parse instead.
  EXPECT_EQ(parseIDs(crypto::EncodePEM("CERTIFICATE", "junk")).error().Message().rfind("x509 parse certificate: ", 0), 0u);
}

TEST_F(Keys, CertificateSetsCheckedAsOpensslDoes) {
  CA("orgca", "/O=org1/CN=Org CA");
  CA("otherca", "/O=evil/CN=Other CA");
  for (const char* k : {"k1.pem", "k2.pem", "kc.pem", "kx.pem"}) RSAKey(k);
  Issue("server.pem", "k1.pem", "orgca");
  Issue("siteca.pem", "k2.pem", "orgca");
  Issue("cloud.pem", "kc.pem", "orgca");
  // The "_other" files reuse the keys of the good set, so their key pairs match and only the
  // issuer is wrong. server_wrongkey.pem is the reverse: right issuer, wrong key.
  Issue("server_other.pem", "k1.pem", "otherca");
  Issue("siteca_other.pem", "k2.pem", "otherca");
  Issue("cloud_other.pem", "kc.pem", "otherca");
  Issue("server_wrongkey.pem", "kx.pem", "orgca");
  // Valid for one day while the CA has 30, so three days ahead only the leaf has expired.
  Issue("server_short.pem", "k1.pem", "orgca", 1);
  Issue("inter.pem", "kx.pem", "orgca", 10, "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
  // Issue looks for inter.key beside inter.pem, so the intermediate's key is copied to that name.
  Write("inter.key", Read("kx.pem"));
  Issue("server_via_inter.pem", "k1.pem", "inter");
  // Leaf first, then its issuer. The set is still expected to fail: the second block is not used
  // to build the chain. openssl verify agrees, as it reads just the first certificate of the file.
  Write("server_two_blocks.pem", Read("server_via_inter.pem") + Read("inter.pem"));
  Write("server_and_root.pem", Read("server.pem") + Read("orgca.pem"));

  using Files = std::map<CertID, std::string>;
  // The wanted result is compared with openssl's verdict as well as with verifyCertificates, so a
  // wrong row shows up as a mistake in the table. "Cloud from another CA" passes because Cloud is
  // not among the chain-checked identifiers; only its key pair counts.
  struct Case {
    std::string name;
    Files certs, keys;
    int daysAhead;
    bool want;
  } cases[] = {
      {"good set", {{CertID::Cloud, "cloud.pem"}, {CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server.pem"}, {CertID::SiteCA, "siteca.pem"}},
       {{CertID::Cloud, "kc.pem"}, {CertID::Server, "k1.pem"}, {CertID::SiteCA, "k2.pem"}}, 0, true},
      {"Server from another CA", {{CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server_other.pem"}}, {{CertID::Server, "k1.pem"}}, 0, false},
      {"Site CA from another CA", {{CertID::OrgCA, "orgca.pem"}, {CertID::SiteCA, "siteca_other.pem"}}, {{CertID::SiteCA, "k2.pem"}}, 0, false},
      {"Cloud from another CA", {{CertID::OrgCA, "orgca.pem"}, {CertID::Cloud, "cloud_other.pem"}}, {{CertID::Cloud, "kc.pem"}}, 0, true},
      {"key mismatch", {{CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server_wrongkey.pem"}}, {{CertID::Server, "k1.pem"}}, 0, false},
      {"Org CA missing", {{CertID::Server, "server.pem"}}, {{CertID::Server, "k1.pem"}}, 0, false},
      {"two blocks through an intermediate", {{CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server_two_blocks.pem"}}, {{CertID::Server, "k1.pem"}}, 0, false},
      {"two blocks, leaf first", {{CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server_and_root.pem"}}, {{CertID::Server, "k1.pem"}}, 0, true},
      {"expired leaf", {{CertID::OrgCA, "orgca.pem"}, {CertID::Server, "server_short.pem"}}, {{CertID::Server, "k1.pem"}}, 3, false},
  };
  // openssl prints "Modulus=" and hex digits, and the part after "=" is kept. Without a "=", npos
  // + 1 wraps to 0 and the whole output is returned.
  auto modulus = [&](const std::string& cmd) {
    std::string out = Shell("openssl " + cmd + " -noout -modulus");
    return out.substr(out.find('=') + 1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One moment serves both openssl's -attime and verifyCertificates, so the two judge validity
    // at the same time. A daysAhead of 3 gives 72 hours from now.
    auto at = std::chrono::system_clock::now() + std::chrono::hours(24 * c.daysAhead);
    // The oracle: openssl verify for the chain-checked certificates, the
    // moduli for the key pairs, and an Org CA to check against.
    bool oracle = c.certs.count(CertID::OrgCA) != 0;
    // openssl is given orgca.pem from disk even in the row whose set has no Org CA. That row is
    // false only through the starting value of oracle, which must stay.
    for (CertID id : kChainCheckedCertIDs) {
      if (!c.certs.count(id)) continue;
      int st = 0;
      Shell(Sprintf("openssl verify -attime %d -CAfile orgca.pem %s", std::chrono::system_clock::to_time_t(at), c.certs.at(id)), &st);
      oracle = oracle && st == 0;
    }
    for (const auto& [id, key] : c.keys)
      if (c.certs.count(id)) oracle = oracle && modulus("x509 -in " + c.certs.at(id)) == modulus("rsa -in " + key);
    EXPECT_EQ(oracle, c.want);
    PEMByID certs, keys;
    for (const auto& [id, f] : c.certs) certs[id] = Read(f);
    for (const auto& [id, f] : c.keys) keys[id] = Read(f);
    auto r = verifyCertificates(certs, keys, at);
    EXPECT_EQ(static_cast<bool>(r), c.want) << (r ? "" : r.error().Message());
  }
  // The texts name the identifier.
  PEMByID certs{{CertID::OrgCA, Read("orgca.pem")}, {CertID::Server, Read("server_other.pem")}};
  auto r = verifyCertificates(certs, {}, std::chrono::system_clock::now());
  EXPECT_EQ(r.error().Message().rfind("verify \"Server\" cert chain: x509: ", 0), 0u) << r.error().Message();
  certs[CertID::Server] = Read("server_wrongkey.pem");
  r = verifyCertificates(certs, {{CertID::Server, Read("k1.pem")}}, std::chrono::system_clock::now());
  EXPECT_EQ(r.error().Message(), "public/private key mismatch for \"Server\"");
  certs[CertID::Server] = "junk";
  // The time {} is the clock's epoch, before any of these certificates is valid. The text expected
  // here comes from decoding, and the next one from parsing the key, not from validity.
  EXPECT_EQ(verifyCertificates(certs, {}, {}).error().Message(), "PEM decode cert \"Server\" empty");
  r = verifyCertificates({{CertID::OrgCA, Read("orgca.pem")}, {CertID::Cloud, Read("cloud.pem")}}, {{CertID::Cloud, Read("orgca.key")}}, {});
  EXPECT_EQ(r.error().Message().rfind("x509 parse PKCS1 private key \"Cloud\": ", 0), 0u) << r.error().Message();
  // An EC certificate where an RSA key is stored.
  r = verifyCertificates({{CertID::OrgCA, Read("orgca.pem")}, {CertID::Cloud, Read("orgca.pem")}}, {{CertID::Cloud, Read("kc.pem")}},
                         std::chrono::system_clock::now());
  // kc.pem parses as PKCS #1, so the check gets as far as the type of the certificate's own key.
  EXPECT_EQ(r.error().Message(), "public key for \"Cloud\" wrong type (expected RSA)");
}

TEST_F(Keys, ProvisionCertChecksBeforeItStores) {
  auto h = Make();
  CA("orgca", "/O=org1/CN=Org CA");
  CA("otherca", "/O=evil/CN=Other CA");
  RSAKey("kx.pem");
  // The handler's private keys are not written to files here. Its requests are, and Issue signs
  // them directly, so the certificates match the stored keys.
  Write("cloud.csr", *h->GenerateCSR(CertID::Cloud, "org1", "site1"));
  Write("server.csr", *h->GenerateCSR(CertID::Server, "org1", "site1"));
  Issue("cloud.pem", "cloud.csr", "orgca");
  Issue("server.pem", "server.csr", "orgca");
  Issue("server_other.pem", "server.csr", "otherca");
  // The right CA but a key the handler does not have, so that only the key comparison can refuse
  // it.
  Issue("stranger.pem", "kx.pem", "orgca");

  // Without the Org CA nothing can be checked.
  auto r = h->ProvisionCert(CertID::Cloud, Read("cloud.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read cert: get JSON value for \"cert.OrgCA\": value not found");
  // The added context must keep the cause reachable through Is, not just its text.
  EXPECT_TRUE(r.error().Is(database::ErrValueNotFound));
  {
    // The Org CA is written straight to the store, without ProvisionCert, and committed so that
    // the handler's next call finds it.
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(writeCert(tx, CertID::OrgCA, Read("orgca.pem")));
    tx.MustCommit();
  }
  ASSERT_TRUE(h->ProvisionCert(CertID::Cloud, Read("cloud.pem")));
  EXPECT_TRUE(h->HasCertificate(CertID::Cloud));
  // Another key: refused, the stored certificate unchanged.
  r = h->ProvisionCert(CertID::Cloud, Read("stranger.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "verify certificates: public/private key mismatch for \"Cloud\"");
  // The DER is compared, so differences in the PEM text would not matter.
  EXPECT_EQ(h->X509Certificate(CertID::Cloud)->DER(), crypto::ParseCertificatePEM(Read("cloud.pem"))->DER());
  r = h->ProvisionCert(CertID::Server, Read("server_other.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("verify certificates: verify \"Server\" cert chain: ", 0), 0u);
  EXPECT_FALSE(h->HasCertificate(CertID::Server));
  // Carriage returns are dropped when stored.
  std::string crlf = ReplaceAll(Read("server.pem"), "\n", "\r\n");
  ASSERT_TRUE(h->ProvisionCert(CertID::Server, crlf));
  {
    auto tx = db->MustBegin(false);
    // Must equal the original file byte for byte, although the input had "\r\n" at the end of each
    // line.
    EXPECT_EQ(*readCert(tx, CertID::Server), Read("server.pem"));
    tx.MustRollback();
  }

  // TLS certificates: the stored one, one given, a chain of two blocks.
  auto tls = h->TLSCertificates(CertID::Server, std::nullopt);
  ASSERT_TRUE(tls) << tls.error().Message();
  ASSERT_EQ(tls->size(), 1u);
  EXPECT_EQ(tls->front().Chain.size(), 1u);
  // A certificate passed in takes the place of the stored one but is still paired with the stored
  // private key, hence the mismatch.
  auto mismatch = h->TLSCertificates(CertID::Cloud, Read("stranger.pem"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "create TLS key pair for \"Cloud\": tls: private key does not match public key");
  {
    auto tx = db->MustBegin(true);
    // Two blocks are stored directly. The TLS chain then carries both, while X509Certificate
    // returns the first one, the leaf.
    ASSERT_TRUE(writeCert(tx, CertID::Server, Read("server.pem") + Read("orgca.pem")));
    tx.MustCommit();
  }
  EXPECT_EQ(h->TLSCertificates(CertID::Server, std::nullopt)->front().Chain.size(), 2u);
  EXPECT_EQ(h->X509Certificate(CertID::Server)->DER(), crypto::ParseCertificatePEM(Read("server.pem"))->DER());
  auto none = h->X509Certificate(CertID::SiteCA);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(database::ErrValueNotFound));
  // The stored name for SiteCA is "CACert" and not the identifier's own name; changing it would
  // orphan values already stored.
  EXPECT_EQ(none.error().Message(), "read cert: get JSON value for \"cert.CACert\": value not found");
}

TEST_F(Keys, SelfSignedCertificateOfTheProvisioningAPI) {
  // The fake clock makes the serial number and validity dates predictable. The dates below are
  // literals, so they depend on the time at which FakeTime starts.
  auto fake = std::make_shared<nwtest::FakeTime>();
  auto h = Make(fake);
  auto cfg = h->GetServerTLSConfig();
  EXPECT_EQ(cfg.MinVersion, http::TLSVersion::TLS12);
  Write("server.pem", cfg.CertificateChainPEM);
  std::string text = SSL("x509 -in server.pem -noout -text -nameopt RFC2253");
  int64_t now = std::chrono::system_clock::to_time_t(fake->Now());
  // The serial number is the clock's time in Unix seconds. The other texts follow the layout of
  // openssl's -text output, including line breaks and indentation.
  for (std::string want : {Sprintf("Serial Number: %d (0x%x)", now, now), std::string("Issuer: O=Vexo\n"),
                           std::string("Not Before: Jan  4 07:00:00 2026 GMT"), std::string("Not After : Feb  4 09:00:00 2026 GMT"),
                           std::string("Subject: O=Vexo\n"), std::string("X509v3 Basic Constraints: critical\n                CA:TRUE\n"),
                           std::string("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n"),
                           std::string("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
                           std::string("Signature Algorithm: sha256WithRSAEncryption")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The certificate is marked as a CA but sets no path length, and the next check wants no
  // alternative names either.
  EXPECT_EQ(text.find("pathlen"), std::string::npos);
  EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
  EXPECT_TRUE(crypto::ParseCertificatePEM(cfg.CertificateChainPEM)->PublicKey()->Equal(h->RSAPrivateKey(CertID::Server)->Public()));
  // A second later, another serial number.
  fake->Advance(std::chrono::seconds(1));
  // The certificate is built from the clock at the time of the call, so asking again after the
  // advance gives now + 1 and not the earlier certificate.
  auto next = crypto::ParseCertificatePEM(h->GetServerTLSConfig().CertificateChainPEM);
  EXPECT_EQ(next->SerialNumberText(), std::to_string(now + 1));
}

TEST_F(Keys, ProvisioningAPIRefusesTLS11) {
  auto h = Make();
  http::Server srv([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  auto l = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Port 0 let the system choose, so the real number has to be read before the listener is moved
  // into the server.
  uint16_t port = l->Port();
  ASSERT_TRUE(srv.ServeTLS(std::move(*l), h->GetServerTLSConfig()));
  auto connect = [&](const std::string& opts, int* st) {
    // With empty input s_client ends after the handshake instead of waiting, and its exit status
    // tells whether the handshake succeeded.
    return Shell(Sprintf("openssl s_client -connect 127.0.0.1:%d %s </dev/null", port, opts), st);
  };
  int st = 0;
  // TLS 1.2 goes first to show that the server answers, so the failure that follows can be put
  // down to the version.
  std::string out = connect("-tls1_2", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=O = Vexo"), std::string::npos) << out;
  // The client allows TLS 1.1 at security level 0, so only the server refuses.
  out = connect("-tls1_1 -cipher DEFAULT@SECLEVEL=0", &st);
  EXPECT_NE(st, 0) << out;
  // The alert is sent by the peer, so finding it shows that the server refused; a failure inside
  // the client would also give a non-zero status.
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
  (void)srv.Shutdown(std::chrono::seconds(2));
}

TEST_F(Keys, MissingServerKeyRaises) {
  auto h = Make();
  {
    auto tx = db->MustBegin(true);
    // The key is removed after Make() has returned a working handler, so its absence is met only
    // when the TLS configuration is requested.
    ASSERT_TRUE(tx.DeleteValue("privateKey.Server"));
    tx.MustCommit();
  }
  // A missing server key raises MustError instead of returning an error. The try block is used
  // because the message is checked too, and FAIL covers the case where nothing is thrown.
  try {
    h->GetServerTLSConfig();
    FAIL() << "no raise";
  } catch (const MustError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Expected a server private key to exist: read private key: get JSON value for "
                                          "\"privateKey.Server\": value not found",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace nw::provisioning::testing
