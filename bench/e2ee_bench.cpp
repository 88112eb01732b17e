// Throughput of sealing and opening terminal chunks (1 KiB and 32 KiB)
// against a bare OpenSSL AES-256-GCM seal/open of the same sizes in the same
// run (fresh context, random nonce, associated data, tag: the least any
// sealing has to do), and what sealing adds to delivering a 32 KiB output
// chunk: the sealing publisher, base64, the JSON envelope and one write
// system call (to /dev/null, so that no other thread's scheduling on a
// shared machine blurs the figure).
//
// Usage: e2ee_bench [iterations]   (default 200; each iteration handles
// 64 chunks per operation)
//
// On this machine the delivery figures depend heavily on glibc returning the
// top of the heap to the system after every chunk (and faulting it back in):
// run once more with MALLOC_TRIM_THRESHOLD_=268435456 MALLOC_TOP_PAD_=16777216
// to see the cost without that effect.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "base/json.h"
#include "host/remote/sealing.h"
#include "proto/e2ee.h"

namespace {

using tiderun::bench::Figures;
using tiderun::bench::MeasureInterleaved;
namespace e2ee = tiderun::e2ee;

// Chunks handled per timed sample. MeasureInterleaved times one whole batch, so throughput
// multiplies the chunk size by this (32768 * 64 = 2,097,152 bytes a sample) and the delivery
// figures divide by it; change one side without the other and the results are wrong.
constexpr int kBatch = 64;

// The baseline: one AES-256-GCM seal written straight against EVP.
bool RawSeal(const std::string& key, const std::string& plain, const std::string& ad,
             std::vector<unsigned char>& out) {
  // Layout is a 12-byte nonce, the ciphertext, then a 16-byte tag, so 1024 bytes become 1052. The
  // caller passes the same vector each time, so after it has grown once the resize needs no new
  // allocation.
  out.resize(12 + plain.size() + 16);
  if (RAND_bytes(out.data(), 12) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The chain stops at the first step that fails, and the context is freed either way. Order
  // matters to GCM: the associated data goes in first, with a null output, then the plaintext, and
  // the tag can be read only after the final call. The second update leaves the ciphertext length
  // in `len`, which places the final call's output.
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), out.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + 12, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Reverses RawSeal's layout. The benchmark also feeds it the output of e2ee::Seal, so that format
// has to stay nonce, ciphertext, tag, or the raw open fails and the run ends.
bool RawOpen(const std::string& key, const std::string& sealed, const std::string& ad,
             std::vector<unsigned char>& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  // 28 is the 12-byte nonce plus the 16-byte tag. `sealed` must be at least that long, since the
  // subtraction is unsigned.
  size_t n = sealed.size() - 28;
  out.resize(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The plaintext is written to `out` before it has been authenticated; only the final call
  // compares the tag, which is why the tag is set just before it. Callers may use `out` only when
  // this returns true.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, in + 12, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(in + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string Base64(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 32768 bytes give 4 * 10923 + 1 = 43693. The returned length leaves
  // the NUL out, so the resize below trims it to 43692.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Bytes per microsecond equal millions of bytes per second, so no scaling is needed; these are
// decimal megabytes.
double MBps(size_t bytes, double us) { return static_cast<double>(bytes) / us; }

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string key = *e2ee::GenerateKey();
  // Sealing and opening share this string. GCM covers it with the tag, so opening with a different
  // one fails.
  std::string ad = e2ee::AssociatedData("terminal.output", "6f1c2e0a-3b4d-4c5e-8f90-a1b2c3d4e5f6",
                                        123456);

  std::printf("%-8s %-6s %14s %14s %8s\n", "size", "op", "ours MB/s", "raw MB/s", "ratio");
  for (size_t size : {size_t{1024}, size_t{32768}}) {
    std::string plain(size, '\0');
    // The literal has eight characters before its NUL, so the modulus repeats the whole text and
    // leaves the NUL out.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>("ls -la\r\n"[i % 8]);
    // Sealed once, outside the timing, as the input of both open operations.
    std::string sealed = *e2ee::Seal(key, plain, ad);
    std::vector<unsigned char> buf;
    // The order of the operations is what the report below relies on: each of ours is followed by
    // its raw counterpart, seal first and then open.
    auto figures = MeasureInterleaved(
        iterations,
        {
            [&](int) {
              for (int i = 0; i < kBatch; ++i) {
                if (!e2ee::Seal(key, plain, ad)) return false;
              }
              return true;
            },
            [&](int) {
              for (int i = 0; i < kBatch; ++i) {
                if (!RawSeal(key, plain, ad, buf)) return false;
              }
              return true;
            },
            [&](int) {
              for (int i = 0; i < kBatch; ++i) {
                if (!e2ee::Open(key, sealed, ad)) return false;
              }
              return true;
            },
            [&](int) {
              for (int i = 0; i < kBatch; ++i) {
                if (!RawOpen(key, sealed, ad, buf)) return false;
              }
              return true;
            },
        });
    size_t bytes = size * kBatch;
    const char* ops[] = {"seal", "open"};
    for (int k = 0; k < 2; ++k) {
      // Ours sit at even indices and raw at odd ones: k = 1 (open) reads figures 2 and 3. A ratio
      // below 1 means ours is slower than bare OpenSSL.
      double ours = MBps(bytes, figures[2 * k].median_us);
      double raw = MBps(bytes, figures[2 * k + 1].median_us);
      std::printf("%-8zu %-6s %14.0f %14.0f %8.2f\n", size, ops[k], ours, raw, ours / raw);
    }
  }

  // Delivering a 32 KiB output chunk: event -> (sealing) -> base64 -> JSON
  // envelope -> write.
  int fds[1];
  fds[0] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fds[0] < 0) return 1;
  // The delivery path common to three of the operations below, so that their differences come from
  // sealing alone. It uses the descriptor by reference and must not be called after the close
  // further down.
  auto deliver = [&](const tiderun::model::Event& e) -> tiderun::Status {
    tiderun::Json env = tiderun::Json::object();
    env["schemaVersion"] = 1;
    env["type"] = e.type;
    env["sessionId"] = e.session_id;
    env["sequence"] = e.sequence;
    // Sealed data is arbitrary bytes, which a JSON string cannot carry as they are; plain data is
    // encoded too, so both pay the same cost.
    env["data"] = Base64(e.data);
    if (!e.enc.empty()) env["enc"] = e.enc;
    std::string text = tiderun::DumpJson(env);
    size_t off = 0;
    // A write may take only part of the text, so the loop goes on from `off`. Zero counts as
    // failure, or the loop could spin without progress.
    while (off < text.size()) {
      ssize_t n = write(fds[0], text.data() + off, text.size() - off);
      if (n <= 0) return tiderun::Fail("write");
      off += static_cast<size_t>(n);
    }
    return {};
  };
  // Wraps the same `deliver`, so a sealed event ends in the same envelope and write as a plain
  // one.
  auto sealing_publisher = tiderun::remote::SealingPublisher(key, deliver);
  tiderun::model::Event event;
  event.type = "terminal.output";
  event.session_id = "6f1c2e0a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
  event.data = std::string(32768, 'x');
  // Carries ciphertext prepared in advance, to show what delivering the sealed form costs without
  // the sealing. Nothing opens it, so its sequence need not match the one in `ad`.
  tiderun::model::Event presealed = event;
  presealed.data = *e2ee::Seal(key, event.data, ad);
  presealed.enc = "v1";
  auto delivery = MeasureInterleaved(
      iterations, {
                      [&](int i) {
                        for (int k = 0; k < kBatch; ++k) {
                          // Runs on across batches without repeating: iteration 2, k = 5 gives 2 *
                          // 64 + 5 = 133.
                          event.sequence = static_cast<uint64_t>(i * kBatch + k);
                          if (!deliver(event)) return false;
                        }
                        return true;
                      },
                      [&](int i) {
                        for (int k = 0; k < kBatch; ++k) {
                          event.sequence = static_cast<uint64_t>(i * kBatch + k);
                          if (!sealing_publisher(event)) return false;
                        }
                        return true;
                      },
                      [&](int) {
                        for (int k = 0; k < kBatch; ++k) {
                          if (!deliver(presealed)) return false;
                        }
                        return true;
                      },
                      [&](int) {
                        for (int k = 0; k < kBatch; ++k) {
                          if (!e2ee::Seal(key, event.data, ad)) return false;
                        }
                        return true;
                      },
                  });
  close(fds[0]);
  // Indices follow the order of the operations above: plain, through the sealing publisher,
  // presealed, seal alone. The report prints the presealed figure before the publisher's, so its
  // arguments are in a different order.
  double plain_us = delivery[0].median_us / kBatch;
  double sealed_us = delivery[1].median_us / kBatch;
  double presealed_us = delivery[2].median_us / kBatch;
  double seal_us = delivery[3].median_us / kBatch;
  // The percentage sets the separately timed seal against the whole sealed delivery: a 10 us seal
  // in a 40 us delivery prints 25.0%.
  std::printf("\n32 KiB output chunk, per chunk: delivery of plain data %.1f us, of sealed data "
              "%.1f us, through the sealing publisher %.1f us; the seal itself %.1f us = %.1f%% "
              "of delivering the chunk through the sealing publisher\n",
              plain_us, presealed_us, sealed_us, seal_us, 100.0 * seal_us / sealed_us);
  return 0;
}
