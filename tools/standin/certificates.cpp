/*
 * Makes a test certificate authority and a server certificate signed by it, by running the openssl
 * tool through the shell. The order matters: the signing step reads the CA's certificate and key
 * and the server's request, which the two runs before it write. A failing step throws, so the
 * later ones don't run.
 */
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "standin/standin.h"

namespace brunq::standin {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl failed: " + command);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto ca_key = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  {
    // The block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:files.storage.brunq.io\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + quoted(ca_key) + " -out " + quoted(c.ca_file) +
      " -days 2 -subj '/CN=Brunq Test CA'"
      " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  run("openssl req" + ec + " -keyout " + quoted(c.key_file) + " -out " + quoted(csr) + " -subj '/CN=127.0.0.1'");
  run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(c.ca_file) + " -CAkey " + quoted(ca_key) +
      " -CAcreateserial -out " + quoted(c.cert_file) + " -days 2 -extfile " + quoted(ext));
  return c;
}

}  // namespace brunq::standin
