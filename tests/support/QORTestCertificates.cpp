#include "QORTestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> g_serial{1};

std::string Pem(int (*write)(BIO*, const void*), const void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string CertificatePem(X509* cert) {
  return Pem([](BIO* b, const void* x) { return PEM_write_bio_X509(b, (X509*)x); }, cert);
}

std::string KeyPem(EVP_PKEY* key) {
  return Pem(
      [](BIO* b, const void* k) {
        return PEM_write_bio_PrivateKey(b, (EVP_PKEY*)k, nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
  if (!ext) abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate of "key" for "name", valid between the two offsets.
X509* NewCertificate(EVP_PKEY* key, const std::string& name, long notBefore, long notAfter) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct QORTestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

QORTestAuthority::QORTestAuthority(const std::string& name) : _keys(new Keys) {
  _keys->key = EVP_EC_gen("P-256");
  _keys->cert = NewCertificate(_keys->key, name, -3600, 86400);
  X509_set_issuer_name(_keys->cert, X509_get_subject_name(_keys->cert));
  AddExtension(_keys->cert, _keys->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(_keys->cert, _keys->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(_keys->cert, _keys->cert, NID_subject_key_identifier, "hash");
  X509_sign(_keys->cert, _keys->key, EVP_sha256());
  _certificatePem = ::CertificatePem(_keys->cert);
}

QORTestAuthority::~QORTestAuthority() {
  X509_free(_keys->cert);
  EVP_PKEY_free(_keys->key);
  delete _keys;
}

QORTestCertificate QORTestAuthority::Issue(const std::string& altNames, long notBefore,
                                           long notAfter) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCertificate(key, "qor-storage-service", notBefore, notAfter);
  X509_set_issuer_name(cert, X509_get_subject_name(_keys->cert));
  AddExtension(cert, _keys->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, _keys->cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, _keys->cert, NID_authority_key_identifier, "keyid");
  AddExtension(cert, _keys->cert, NID_subject_alt_name, altNames.c_str());
  X509_sign(cert, _keys->key, EVP_sha256());
  QORTestCertificate issued{::CertificatePem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}
