#include "relay-service/TlsIdentity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tls_identity {
namespace {
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
void freeChain(STACK_OF(X509) * chain) {
    sk_X509_pop_free(chain, X509_free);
}
using Chain = std::unique_ptr<STACK_OF(X509), Deleter<freeChain>>;

std::vector<Cert> readChain(const std::filesystem::path& file) {
    Bio bio(BIO_new_file(file.c_str(), "r"));
    if (!bio)
        throw std::runtime_error("Cannot read the certificate " + file.string() + ".");
    std::vector<Cert> chain;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        chain.emplace_back(cert);
    if (chain.empty())
        throw std::runtime_error(file.string() + " holds no PEM certificate.");
    return chain;
}

bool isIpAddress(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

std::string pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        throw std::runtime_error("Cannot encode the new key or certificate.");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension || X509_add_ext(cert, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        throw std::runtime_error("Cannot make the certificate's extensions.");
    }
    X509_EXTENSION_free(extension);
}
} // namespace

std::string certificatePin(const std::filesystem::path& certificateFile) {
    const std::vector<Cert> chain = readChain(certificateFile);
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(chain.front().get()), &der);
    if (size <= 0)
        throw std::runtime_error("Cannot read the certificate's public key.");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(size), digest);
    OPENSSL_free(der);
    std::string pin = "sha256:";
    for (const unsigned char byte : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        pin += hex;
    }
    return pin;
}

bool trustedBySystem(const std::filesystem::path& certificateFile, const std::string& hostName) {
    const std::vector<Cert> chain = readChain(certificateFile);
    Store store(X509_STORE_new());
    Chain untrusted(sk_X509_new_null());
    StoreContext context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context || X509_STORE_set_default_paths(store.get()) != 1)
        return false;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (X509_up_ref(chain[i].get()) == 1)
            sk_X509_push(untrusted.get(), chain[i].get());
    if (X509_STORE_CTX_init(context.get(), store.get(), chain.front().get(), untrusted.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (isIpAddress(hostName))
        X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size());
    return X509_verify_cert(context.get()) == 1;
}

void writeSelfSigned(const std::filesystem::path& keyFile,
                     const std::filesystem::path& certificateFile, const std::string& hostName) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert)
        throw std::runtime_error("Cannot make a key.");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_subject_alt_name,
                 (isIpAddress(hostName) ? "IP:" : "DNS:") + hostName);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("Cannot sign the certificate.");
    writeOwnerOnly(keyFile, pem([&](BIO* bio) {
                       return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr);
                   }));
    writeOwnerOnly(certificateFile,
                   pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }));
}

void writeOwnerOnly(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write " + file.string() + ".");
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("Cannot write " + file.string() + ".");
}

} // namespace tls_identity
