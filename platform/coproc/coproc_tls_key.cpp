// The co-processor's protected device key as the firmware sees it on channel 7: certificates and
// signatures, with the faults and the request log of the `tls ...` rows. Signing and parsing use
// OpenSSL's libcrypto.
#include "coproc_tls_key.h"

#include "coproc_far_end.h"
#include "coproc_host.h"

#include <chip_model.h>
#include <host_control.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace coproc {
namespace {

// Answers certificate and signature requests on channel 7 from a device key and its certificate
// chain, and can spoil the answers on demand. attach records where the chain lives, and chain()
// reads or makes it when first needed and keeps the outcome until the next attach. receive logs a
// request and works out a status and a body, which respond lays out in a fixed-size record. The
// fault set by tls_fault is applied partly in receive and partly in respond. All of them share the
// one Keys object k, which the functions behind the rows reach under chip::HostAccess.
constexpr uint8_t kChannel = 7;
// A request is 8 bytes of header, 800 of message and a 4-byte length, 812 in all. A response is 4
// bytes of header, 800 of certificate and a 4-byte length, 808 in all.
constexpr size_t kRequestSize = 812, kResponseSize = 808;
constexpr size_t kRequestId = 2, kRequestKey = 4, kRequestMessage = 8, kRequestLength = 808;
constexpr size_t kResponseStatus = 1, kResponseId = 2, kResponseBody = 4;
// Where the length stands depends on the kind of answer: right behind the 800-byte certificate
// field at 804, or behind the 80-byte signature field at 84. Both fields begin at kResponseBody.
constexpr size_t kCertLength = 804, kSigLength = 84;
constexpr size_t kCertMax = 800, kSigMax = 80, kMessageMax = 800;
constexpr uint8_t kGetCertificate = 0, kSignMessage = 1;
constexpr uint8_t kIntermediate = 0, kDevice = 1;
constexpr uint8_t kStatusOk = 0, kStatusInternal = 2;
constexpr size_t kLogMax = 256;

// Lets unique_ptr release the OpenSSL object on every return path, early failures included.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Of the private keys only the device's is kept. The two DER certificates are what requests hand
// out; the root never goes over the channel and is only given by tls_root_pem.
struct Chain {
    Pkey device_key;
    std::vector<uint8_t> device_der, intermediate_der;
    std::string root_pem;
};

struct Keys {
    // Where the chain comes from; a chain kept in a folder is read at its first use, as parsing it is
    // a good part of a device's start and most runs never ask for it.
    std::string key_dir, state_dir;
    // Separate from chain being null, so that a folder that failed to load is not read again at
    // each request.
    bool chain_read = false;
    std::shared_ptr<const Chain> chain;
    Pkey other_key;  // signs under the Mismatch fault
    TlsFault fault = TlsFault::None;
    bool have_previous = false;
    uint16_t previous_id = 0;
    std::vector<std::string> log;
};

Keys k;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Little-endian: bytes 20 03 00 00 give 800. Each byte is widened before its shift, as shifting a
// promoted int by 24 could run into the sign bit.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xFu];
    }
    return out;
}

// ---- keys and certificates ----

Pkey new_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::vector<uint8_t> to_der(X509* cert) {
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer itself, so it is copied and then given back
    // with OPENSSL_free. A failure gives an empty vector.
    int n = i2d_X509(cert, &out);
    if (n <= 0) return {};
    std::vector<uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// The value is written in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext
// stores a copy at the end of the list, so the extension made here is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate of key for name, signed by issuer_key (issuer nullptr: self-signed).
Cert make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the one that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity begins an hour ago, so a verifier whose clock runs a little behind still accepts a
    // certificate just made. It ends after 7300 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // The subject must be complete by now, since a self-signed certificate takes it as its issuer
    // name too.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints,
                      issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
    }
    // Signing comes last because the signature covers all the fields and extensions set above. For
    // a self-signed certificate the caller passes the same key as key and issuer_key.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

// A missing file and an empty one both give empty text. load_chain need not tell them apart, as
// neither parses as a key or certificate.
std::string read_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return {};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Cert pem_cert(const std::string& pem) {
    // The BIO reads straight from pem without copying it, so pem must live until BIO_free. Text
    // that does not parse gives a null Cert.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

Pkey pem_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher the key is written in plain PEM, which pem_key reads back without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// The chain from dir's files; nullptr when a file is missing or is not what it must be.
std::shared_ptr<Chain> load_chain(const std::string& dir) {
    auto chain = std::make_shared<Chain>();
    chain->device_key = pem_key(read_text(dir + "/device.key"));
    Cert device = pem_cert(read_text(dir + "/device.crt"));
    Cert intermediate = pem_cert(read_text(dir + "/intermediate.crt"));
    // All three files must parse, the key must be an elliptic-curve key, and it must belong to the
    // device certificate; otherwise signatures would not verify against the certificate handed
    // out.
    if (!chain->device_key || !device || !intermediate) return nullptr;
    if (EVP_PKEY_get_base_id(chain->device_key.get()) != EVP_PKEY_EC) return nullptr;
    if (X509_check_private_key(device.get(), chain->device_key.get()) != 1) return nullptr;
    chain->device_der = to_der(device.get());
    chain->intermediate_der = to_der(intermediate.get());
    // The root is kept as text and not parsed. If root.crt is missing the chain still loads, with
    // an empty root_pem.
    chain->root_pem = read_text(dir + "/root.crt");
    return chain;
}

// Builds root, intermediate and device in that order, as each certificate needs its issuer's name
// and key. The two CA keys are freed on return, so nothing more can be issued under this root.
std::shared_ptr<Chain> make_chain() {
    auto chain = std::make_shared<Chain>();
    Pkey root_key = new_key(), intermediate_key = new_key();
    chain->device_key = new_key();
    Cert root = make_cert(root_key.get(), "Virtual Co-processor Root CA", nullptr, root_key.get(), 1, true);
    Cert intermediate =
        make_cert(intermediate_key.get(), "Virtual Co-processor Intermediate CA", root.get(), root_key.get(), 2, true);
    Cert device =
        make_cert(chain->device_key.get(), "Virtual Device", intermediate.get(), intermediate_key.get(), 3, false);
    chain->device_der = to_der(device.get());
    chain->intermediate_der = to_der(intermediate.get());
    chain->root_pem = to_pem(root.get());
    return chain;
}

bool save_chain(const Chain& chain, const std::string& dir) {
    // The result is not looked at because the folder may exist already; if it could not be made,
    // the writes below fail instead.
    mkdir(dir.c_str(), 0700);
    auto der_pem = [](const std::vector<uint8_t>& der) {
        // d2i_X509 moves the pointer it is given past what it read, hence a pointer of its own.
        const unsigned char* p = der.data();
        Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        return to_pem(cert.get());
    };
    std::string key_path = dir + "/device.key";
    bool ok = write_text(key_path, key_pem(chain.device_key.get()));
    chmod(key_path.c_str(), 0600);
    // The files are written one after another and the first failure stops the rest.
    return ok && write_text(dir + "/device.crt", der_pem(chain.device_der)) &&
           write_text(dir + "/intermediate.crt", der_pem(chain.intermediate_der)) &&
           write_text(dir + "/root.crt", chain.root_pem);
}

std::shared_ptr<const Chain> chain_for(const std::string& key_dir, const std::string& state_dir) {
    // A key folder named by the caller is taken as it is: if it does not load there is no chain,
    // and none is made in its place.
    if (!key_dir.empty()) return load_chain(key_dir);
    if (!state_dir.empty()) {
        // A state folder that does not load gets a new chain, which overwrites its files. The new
        // chain serves this run whether or not it could be saved.
        if (auto chain = load_chain(state_dir)) return chain;
        auto chain = make_chain();
        save_chain(*chain, state_dir);
        return chain;
    }
    // Made once per process: a test that attaches many times keeps one chain.
    static std::shared_ptr<const Chain> in_memory = make_chain();
    return in_memory;
}

// ---- records ----

std::vector<uint8_t> sign(EVP_PKEY* key, const uint8_t* message, size_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // 128 bytes is more than a P-256 signature needs, as its DER form takes at most 72. That
    // length varies from one signature to the next, so the vector is cut to what EVP_DigestSign
    // reports.
    std::vector<uint8_t> signature(128);
    size_t length = signature.size();
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, signature.data(), &length, message, size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    signature.resize(length);
    return signature;
}

void respond(uint8_t type, uint16_t id, uint8_t status, const std::vector<uint8_t>& body, size_t length_offset,
             size_t max) {
    // Zeros fill everything the body does not, so an error without a body goes out with length 0.
    std::array<uint8_t, kResponseSize> response{};
    response[0] = type;
    response[kResponseStatus] = status;
    put16(&response[kResponseId], id);
    size_t n = std::min(body.size(), max);
    if (n) std::memcpy(&response[kResponseBody], body.data(), n);
    uint32_t length = static_cast<uint32_t>(n);
    // Only the stated length is wrong under this fault, 801 for a certificate or 81 for a
    // signature. The record's size and body stay as they would be, and error answers get the false
    // length too.
    if (k.fault == TlsFault::Oversize) length = static_cast<uint32_t>(max + 1);
    put32(&response[length_offset], length);
    far_end::send(kChannel, response.data(), response.size());
}

void note(std::string line) {
    k.log.push_back(std::move(line));
    if (k.log.size() > kLogMax) k.log.erase(k.log.begin());
}

// The chain, read or made the first time it is needed.
const Chain* chain() {
    if (!k.chain_read) {
        k.chain = chain_for(k.key_dir, k.state_dir);
        // Set even when no chain came back, so that outcome also stands until the next attach.
        k.chain_read = true;
    }
    return k.chain.get();
}

}  // namespace

// Starts from a fresh Keys, so the fault, the log, the remembered id and the chain of an earlier
// run are gone.
void tls_key::attach(const std::string& key_dir, const std::string& state_dir) {
    k = Keys{};
    k.key_dir = key_dir;
    k.state_dir = state_dir;
    // A new device's folder gets its chain at its first start, as the chip comes with its key.
    struct stat st;
    if (key_dir.empty() && !state_dir.empty() && stat((state_dir + "/device.key").c_str(), &st) != 0) chain();
}

// Handles one request from size check to answer. Every request is logged before faults are
// considered, so the log also shows those that got no answer.
void tls_key::receive(const uint8_t* data, size_t size) {
    if (size != kRequestSize) {
        note("Request of " + std::to_string(size) + " bytes (refused)");
        return;
    }
    uint8_t type = data[0], key = data[kRequestKey];
    uint16_t id = get16(data + kRequestId);
    std::string line = (type == kGetCertificate ? std::string("GetCertificate")
                        : type == kSignMessage  ? std::string("SignMessage")
                                                : "type " + std::to_string(type)) +
                       " id " + std::to_string(id) + " key " +
                       (key == kDevice         ? "Device"
                        : key == kIntermediate ? "Intermediate"
                                               : std::to_string(key));
    uint32_t length = type == kSignMessage ? get32(data + kRequestLength) : 0;
    if (type == kSignMessage) {
        line += " length " + std::to_string(length);
        // The length comes from the request, so it is checked before that many bytes are hashed. A
        // longer message is logged by its length alone.
        if (length <= kMessageMax) {
            unsigned char digest[32];
            unsigned int n = 0;
            EVP_Digest(data + kRequestMessage, length, digest, &n, EVP_sha256(), nullptr);
            line += " sha256 " + hex(digest, n);
        }
    }
    note(line);
    if (type != kGetCertificate && type != kSignMessage) return;  // nothing the key answers
    // Returns before the id is remembered, so a request met with silence never becomes the
    // previous one for Stale.
    if (k.fault == TlsFault::Silent) return;
    // The old values are taken out first, as k now moves on to this request. Ids are remembered
    // under the other faults and without one, so Stale has an id to repeat as soon as it is
    // switched on.
    bool have_previous = k.have_previous;
    uint16_t previous = k.previous_id;
    k.have_previous = true;
    k.previous_id = id;

    std::vector<uint8_t> body;
    // The answer is an error unless a branch below succeeds. An unknown key, a message length of 0
    // or above 800, or a missing chain thus all end as kStatusInternal.
    uint8_t status = kStatusInternal;
    size_t length_offset = type == kGetCertificate ? kCertLength : kSigLength;
    size_t max = type == kGetCertificate ? kCertMax : kSigMax;
    const Chain* held = chain();
    if (held && k.fault != TlsFault::Internal) {
        if (type == kGetCertificate && (key == kDevice || key == kIntermediate)) {
            body = key == kDevice ? held->device_der : held->intermediate_der;
            // A certificate beyond the record cannot be given.
            if (body.size() <= kCertMax) status = kStatusOk;
        } else if (type == kSignMessage && key == kDevice && length >= 1 && length <= kMessageMax) {
            // Only the device key is held here.
            EVP_PKEY* signer = held->device_key.get();
            if (k.fault == TlsFault::Mismatch) {
                // The second key is made at the first mismatched signature and kept until the next
                // attach. Certificates are unaffected, so the signature is well formed but does
                // not verify against the device certificate.
                if (!k.other_key) k.other_key = new_key();
                signer = k.other_key.get();
            }
            body = sign(signer, data + kRequestMessage, length);
            if (!body.empty()) status = kStatusOk;
        }
    }
    // Removes a certificate that was too long, so an error never carries part of one.
    if (status != kStatusOk) body.clear();
    // If request 5 is followed by request 6, the second is answered twice, first as id 5 and then
    // as id 6, with the same body. The first request after attach has no predecessor and gets one
    // answer.
    if (k.fault == TlsFault::Stale && have_previous) respond(type, previous, status, body, length_offset, max);
    respond(type, id, status, body, length_offset, max);
}

// Applies from the next request on and stays until another fault, None or an attach replaces it.
void tls_fault(TlsFault fault) {
    chip::HostAccess access;
    k.fault = fault;
}

std::vector<std::string> tls_log() {
    chip::HostAccess access;
    return k.log;
}

std::string tls_root_pem() {
    chip::HostAccess access;
    // Asking for the root can be the first use of the chain, and then reads or makes it. Empty
    // text means there is no chain or its root file was missing.
    const Chain* held = chain();
    return held ? held->root_pem : std::string();
}

// ---- control rows ----

namespace {

void fault_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, "silent|internal|oversize|mismatch|stale|none", &choice) ||
        host_control_checking(call)) {
        return;
    }
    // Must list the faults in the order of the words given to host_control_read_choice: "oversize"
    // is choice 2 and picks the third entry.
    static constexpr TlsFault kFaults[] = {TlsFault::Silent,   TlsFault::Internal, TlsFault::Oversize,
                                           TlsFault::Mismatch, TlsFault::Stale,    TlsFault::None};
    tls_fault(kFaults[choice]);
}

void log_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    // Works on the copy from tls_log, so printing does not hold HostAccess.
    for (const std::string& line : tls_log()) host_control_line(call, line.c_str());
}

// The 801 and 81 in the help text are kCertMax and kSigMax plus one, and the 256 is kLogMax; the
// text does not follow when those change.
HOST_CONTROL_ROWS(g_tls_rows,
                  {"tls fault", "silent|internal|oversize|mismatch|stale|none",
                   "the co-processor's TLS key from now: gives no answer, answers ErrorInternal, answers with a "
                   "length beyond the record (801 or 81), signs with another key, answers the previous request's "
                   "id first; none answers as it should",
                   1, 1, 0, fault_command},
                  {"tls log", "",
                   "the requests the TLS key received (the last 256): type, id, key, message length and the "
                   "message's SHA-256",
                   0, 0, 0, log_command});

}  // namespace

}  // namespace coproc
